// The launcher's provisioning against the reference service: installed from
// scratch, then patched, then kept; a damaged installation is reinstalled.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/trust/release_trust.h"
#include "sample_installation.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/release_tool.h"
#include "tools/release/signing.h"

namespace fs = std::filesystem;
using velmora::test::file_contents;
using velmora::test::read_file;

namespace {

struct Report {
    // The callback's second number is not kept; the tests look only at the progress value and the
    // text.
    int current;
    std::string status;
};

class Provisioning : public velmora::test::SampleInstallation {
protected:
    // The members are built before this body runs, so the service already has its origin when the
    // launcher code is pointed at it.
    Provisioning() : SampleInstallation(2 * 1024 * 1024) {  // several progress reports' worth
        velmora::set_server_url(service.origin());
    }

    // Packs the tree work / v under the version v; the launcher sees the new release on its next
    // check.
    void publish_full(const std::string& v) {
        velmora::release::make_full_package(work / v, v, service.releases_dir());
    }

    // One launcher run. The old reports are dropped first, so reports.back() afterwards belongs to
    // this run. The result holds success and, if there is one, the path of the main program.
    std::pair<bool, std::optional<fs::path>> provision() {
        reports.clear();
        return velmora::check_and_download_main_program([this](int current, int, const std::string& status) {
            reports.push_back({current, status});
        });
    }

    // What an installation of v holds: the package's tree and the launcher's version record.
    std::map<std::string, std::string> installed_as(const std::string& v) {
        auto files = file_contents(work / v);
        // The record is not part of the package's tree, so it is added here. As the whole map is
        // compared, a file too many in the installation fails a test just as a missing or changed
        // one does.
        files["version.txt"] = v;
        return files;
    }

    velmora::test::RunningService service;
    std::vector<Report> reports;
};

// Three runs over the same installation, where each needs the state the one before it left:
// nothing, then 1.0.0, then 1.1.0.
TEST_F(Provisioning, InstallsFromScratchThenPatchesThenKeeps) {
    publish_full("1.0.0");
    auto first = provision();
    ASSERT_TRUE(first.first);
    EXPECT_EQ(first.second, install / "Velmora.exe");
    EXPECT_EQ(file_contents(install), installed_as("1.0.0"));
    // back() on an empty vector is undefined, so this must stop the test before the two lines
    // below.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().current, 100);
    EXPECT_EQ(reports.back().status, "安装完成");

    publish_full("1.1.0");
    // The patch is made from the two source trees, not from what is installed, so it fits only an
    // installation that still equals 1.0.0.
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", service.releases_dir());
    {
        velmora::test::CaptureStdout out;
        auto second = provision();
        ASSERT_TRUE(second.first);
        EXPECT_EQ(second.second, install / "Velmora.exe");
        // The success line goes to standard output, not through the progress callback, hence the
        // capture around this run.
        EXPECT_NE(out.text().find("[增量更新成功] 从 1.0.0 更新到 1.1.0"), std::string::npos) << out.text();
    }
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
    EXPECT_EQ(reports.back().status, "增量更新完成 (1.1.0)");
    // The installed files alone would look the same after a full download, so the request counts
    // are what prove which way was taken.
    EXPECT_EQ(service.requests_for("GET /api/version/patch/patch-1.0.0-to-1.1.0.zip"), 1u);
    EXPECT_EQ(service.requests_for("GET /api/version/download/1.1.0"), 0u);  // patched, not reinstalled
    // The downloaded patch sits beside the installation while it is applied and must not be left
    // there.
    EXPECT_FALSE(fs::exists(install.parent_path() / "patch-1.0.0-to-1.1.0.zip"));

    // Nothing was published since, so the recorded 1.1.0 equals the latest version and the files
    // stay as they are.
    auto third = provision();
    ASSERT_TRUE(third.first);
    EXPECT_EQ(reports.back().status, "主程序已是最新版本 1.1.0");
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
}

TEST_F(Provisioning, ADamagedInstallationIsReinstalledInFull) {
    publish_full("1.0.0");
    ASSERT_TRUE(provision().first);
    // The version record still says 1.0.0 and a matching patch is on offer below, so only a look
    // at the files themselves can tell that patching would be wrong.
    fs::remove(install / "_internal" / "_ssl.pyd");
    // A file that belongs to no package: the comparison at the end holds only if the reinstall
    // removes it, not if it merely unpacks over the old tree.
    std::ofstream(install / "stray.txt") << "left by someone";

    publish_full("1.1.0");
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", service.releases_dir());
    auto result = provision();
    ASSERT_TRUE(result.first);
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
    EXPECT_EQ(service.requests_for("GET /api/version/download/1.1.0"), 1u);
    EXPECT_EQ(service.requests_for("GET /api/version/patch/patch-1.0.0-to-1.1.0.zip"), 0u);
}

TEST_F(Provisioning, SignedReleasesInstallAndPatchAndAReplayedOlderOneIsRefused) {
    // Home moves into the test's own work folder, so what the launcher remembers there about
    // accepted releases starts empty and does not reach other tests.
    velmora::test::ScopedEnv home("HOME", (work / "home").u8string());
    const auto key = velmora::release::generate_key_pair(work / "keys");
    // One key and a threshold of 1: a single good signature is enough. It has to be configured
    // before the first run.
    velmora::trust::set_configured_root(velmora::release::make_root({key.public_key}, 1));
    // The configured root outlives the test body unless it is cleared. A destructor does that also
    // when an ASSERT leaves the test early, so later tests do not start with this root.
    struct Untrust {
        ~Untrust() { velmora::trust::set_configured_root(std::nullopt); }
    } untrust;
    velmora::release::SignOptions sign;
    sign.keys = {key.private_key};
    const fs::path document = service.releases_dir() / "release.signed.json";

    publish_full("1.0.0");
    // Signing comes after publishing, since the document describes the packages that are in the
    // folder at that moment.
    velmora::release::sign_release(service.releases_dir(), sign);
    // Kept now because the next signing overwrites the file; it is served again further down.
    const std::string first_document = read_file(document);
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(file_contents(install), installed_as("1.0.0"));

    publish_full("1.1.0");
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", service.releases_dir());
    // No serial is set, so the tool picks the next one: 1 for the first document, 2 for this one,
    // which the refusal below names.
    velmora::release::sign_release(service.releases_dir(), sign);
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(reports.back().status, "增量更新完成 (1.1.0)");
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));

    // The first document again, as a mirror replaying it would serve it: still validly signed, but older.
    std::ofstream(document, std::ios::binary | std::ios::trunc) << first_document;
    velmora::test::CaptureStdout out;
    // A failed version check does not fail the run: the installation that is there is kept and
    // offered, and the status gives its version as unknown (未知).
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(reports.back().status, "主程序已是最新版本 未知");
    // A signature does not age, so the serial has to catch the replay: 1 is lower than the 2
    // accepted before.
    EXPECT_NE(out.text().find("[版本检查失败] 版本信息的序号 1 低于已接受的 2"), std::string::npos) << out.text();
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
}

TEST_F(Provisioning, TheTimestampSignedBesideTheServiceKeepsTheDocumentFresh) {
    velmora::test::ScopedEnv home("HOME", (work / "home").u8string());
    const auto offline = velmora::release::generate_key_pair(work / "keys", "offline");
    const auto online = velmora::release::generate_key_pair(work / "keys", "online");
    // The third argument names the timestamp's keys. The offline key signs releases and the online
    // key signs only timestamps, so the one kept near the service cannot sign a release.
    velmora::trust::set_configured_root(velmora::release::make_root({offline.public_key}, 1, {{online.public_key}}));
    struct Untrust {
        ~Untrust() { velmora::trust::set_configured_root(std::nullopt); }
    } untrust;
    velmora::release::SignOptions sign;
    sign.keys = {offline.private_key};

    publish_full("1.0.0");
    velmora::release::sign_release(service.releases_dir(), sign);
    // Must follow sign_release: the timestamp names one particular document, and signing again
    // makes it stale.
    velmora::release::timestamp_release(service.releases_dir(), {online.private_key});
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(file_contents(install), installed_as("1.0.0"));

    // A new release signed but not yet timestamped is not taken: the timestamp names the old document.
    publish_full("1.1.0");
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", service.releases_dir());
    velmora::release::sign_release(service.releases_dir(), sign);
    {
        velmora::test::CaptureStdout out;
        ASSERT_TRUE(provision().first);
        // Refusing the document leaves 1.0.0 in place and the run still succeeds, as with a
        // replayed document.
        EXPECT_EQ(reports.back().status, "主程序已是最新版本 未知");
        EXPECT_NE(out.text().find("[版本检查失败] 时间戳不是当前版本信息的"), std::string::npos) << out.text();
    }
    // The release itself is not signed again; a timestamp naming the new document is all that was
    // lacking, and the same patch now installs.
    velmora::release::timestamp_release(service.releases_dir(), {online.private_key});
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(reports.back().status, "增量更新完成 (1.1.0)");
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
}

TEST_F(Provisioning, AfterAKeyCompromiseThePublisherRotatesAndTheNextReleaseIsAccepted) {
    velmora::test::ScopedEnv home("HOME", (work / "home").u8string());
    const auto stolen = velmora::release::generate_key_pair(work / "keys", "stolen");
    const auto fresh = velmora::release::generate_key_pair(work / "keys", "fresh");
    const fs::path root_file = work / "release_root.json";
    // The root goes through a file because rotate_root reads the old one from there; parsing the
    // same file gives launcher and publisher the same starting root.
    std::ofstream(root_file) << velmora::trust::root_text(velmora::release::make_root({stolen.public_key}, 1));
    velmora::trust::set_configured_root(velmora::trust::parse_root(read_file(root_file)));
    struct Untrust {
        ~Untrust() { velmora::trust::set_configured_root(std::nullopt); }
    } untrust;
    const fs::path document = service.releases_dir() / "release.signed.json";
    velmora::release::SignOptions sign;
    sign.keys = {stolen.private_key};

    publish_full("1.0.0");
    velmora::release::sign_release(service.releases_dir(), sign);
    ASSERT_TRUE(provision().first);
    // Whoever stole the key signs the highest serial there is, and a mirror serves it.
    sign.serial = UINT64_MAX;
    // The key is still trusted here, so this document is accepted and its serial remembered. No
    // later serial can be higher than UINT64_MAX, so under this root no new release could follow.
    velmora::release::sign_release(service.releases_dir(), sign);
    const std::string forged = read_file(document);
    ASSERT_TRUE(provision().first);
    // The forged document still names 1.0.0 as the latest, so nothing is downloaded.
    EXPECT_EQ(reports.back().status, "主程序已是最新版本 1.0.0");

    // The publisher rotates the stolen key out and signs the next release: it is accepted.
    velmora::release::rotate_root(service.releases_dir(), root_file, {fresh.public_key}, 1,
                                  {stolen.private_key, fresh.private_key}, work / "release_root-2.json");
    // The new root was signed with both keys: the old one links it to the root that launchers
    // already trust, the new one shows that its holder takes part.
    publish_full("1.1.0");
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", service.releases_dir());
    sign.keys = {fresh.private_key};
    // Without reset() the new release would be signed with UINT64_MAX again; now the tool chooses,
    // and starts over at 1.
    sign.serial.reset();
    EXPECT_EQ(velmora::release::sign_release(service.releases_dir(), sign).serial, 1u);
    // Accepted with serial 1 although UINT64_MAX was accepted before, so the remembered serial
    // does not carry over to the rotated root.
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(reports.back().status, "增量更新完成 (1.1.0)");
    EXPECT_EQ(file_contents(install), installed_as("1.1.0"));
    // The configured root is still version 1. Version 2 can only come from the state file, where
    // the launcher stored the rotation it followed.
    EXPECT_EQ(velmora::trust::ReleaseTrust(*velmora::trust::configured_root(), velmora::trust::default_state_file())
                  .current_root()
                  .version,
              2u);

    // The stolen key's document is refused from now on.
    std::ofstream(document, std::ios::binary | std::ios::trunc) << forged;
    velmora::test::CaptureStdout out;
    ASSERT_TRUE(provision().first);
    EXPECT_EQ(reports.back().status, "主程序已是最新版本 未知");
    // None of the 1 needed signatures counts, as the stolen key is not in the new root. The
    // refusal rests on the key, not on the serial.
    EXPECT_NE(out.text().find("[版本检查失败] 版本信息签名不足: 0 / 1"), std::string::npos) << out.text();
}

}  // namespace
