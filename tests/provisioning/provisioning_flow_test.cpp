/*
 * Runs the whole provisioning flow against a local HTTPS server and a made-up installation, and
 * checks what the user sees and what ends up on disk. A test prepares the installed files and the
 * server's answers, calls run, then compares the progress reports, the printed lines, the files
 * and the requests received. The paths covered are a fresh install, an up-to-date program, a
 * patch, the fallback to the full package, failures that keep the old version, and cancellation.
 * Installed, patched and downloaded executables have different contents, so reading the file tells
 * which path was taken. The server's answers are read when a request arrives, so they can be
 * changed up to the call of run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install_layout.h"
#include "local_installation.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "provisioning/installation_removal.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_https_server.h"

namespace velmora::test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// These reports are compared whole, numbers and text alike, so a changed wording or percentage in
// the flow has to be changed here too.
const Report checking{0, 100, "正在检查版本..."};
const Report found_new{0, 100, "发现新版本 1.1.0（当前 1.0.0），正在更新..."};
const Report looking_for_patch{0, 100, "检查是否有增量包..."};
const Report not_intact{0, 100, "本地安装不完整，切换到完整更新..."};
const Report patched{100, 100, "增量更新完成 (1.1.0)"};
// What a full install reports from the start of its download. A fresh install and a fallback
// differ in the reports before these.
const std::vector<Report> full_install = {
    {5, 100, "开始下载主程序..."}, {85, 100, "正在解压文件..."}, {95, 100, "正在完成安装..."}, {100, 100, "安装完成"}};

// Joins the phases of a run into one sequence, so that a case can put its own reports between the
// shared ones.
std::vector<Report> concat(std::initializer_list<std::vector<Report>> parts) {
    std::vector<Report> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Scripts the service around one update, from 1.0.0 to 1.1.0. Without changes it offers the full
// package and no patch; a test calls offer_patch or sets a handler to alter that. A test that
// needs an installation makes it first, as none exists by default.
class ProvisioningFlow : public ::testing::Test, public LocalInstallation {
public:  // table cases script the service through the fixture
    // Guards manifest, which the server's handler reads while a test may replace it through
    // offer_patch.
    std::mutex mutex;
    std::string manifest = R"({"latest_version": "1.1.0"})";
    std::string package;  // the full package of 1.1.0
    std::string patch;
    ProgressLog log;
    // The lines printed by the latest run. Each run replaces them, while log.reports keeps growing
    // until a test clears it.
    std::vector<std::string> out;
    // Looked up on each request, so a test can set them although SetUp has already started the
    // server. Left empty, the package is served.
    Handler on_probe, on_package;  // replace the package's answers when set

    void SetUp() override {
        timing().report_interval = std::chrono::hours(1);  // no timed download reports: the sequences are exact

        package = package_bytes(tmp / "scratch.zip", full_package_members());
        // The scratch path can be used twice because package_bytes hands back the archive's bytes,
        // which the server then sends from memory.
        patch = package_bytes(tmp / "scratch.zip", {{"Velmora.exe", "patched exe"}});
        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            w.json(manifest);
        });
        server.on("HEAD", "/api/version/download/1.1.0", [this](const TestRequest& r, TestResponse& w) {
            if (on_probe) return on_probe(r, w);
            w.body = package;
        });
        server.on("GET", "/api/version/download/1.1.0", [this](const TestRequest& r, TestResponse& w) {
            if (on_package) return on_package(r, w);
            w.bytes(r, package);
        });
        server.on("GET", "/patches/1.0.0-1.1.0.zip", [this](const TestRequest&, TestResponse& w) { w.body = patch; });
        server.start();
        set_server_url(server.origin());
    }

    // Writes the patch's size at the time of the call into the manifest. A test that replaces
    // patch afterwards therefore also serves a body whose size differs from the one announced.
    void offer_patch() {
        json patches = json::array();
        patches.push_back({{"from_version", "1.0.0"},
                           {"to_version", "1.1.0"},
                           {"url", "/patches/1.0.0-1.1.0.zip"},
                           {"size", patch.size()}});
        std::lock_guard<std::mutex> lock(mutex);
        manifest = json{{"latest_version", "1.1.0"}, {"patches", patches}}.dump();
    }

    // Keeps the printed lines on both ways out, so that a test can still examine them after an
    // expected exception. The exception itself goes on to the caller unchanged.
    std::pair<bool, std::optional<fs::path>> run() {
        CaptureStdout capture;
        try {
            auto result = check_and_download_main_program(log.callback());
            out = capture.lines();
            return result;
        } catch (...) {
            out = capture.lines();
            throw;
        }
    }

    std::size_t manifest_requests() const { return server.requests_for("/api/version/check").size(); }
    std::size_t package_requests() const { return server.requests_for("/api/version/download/1.1.0").size(); }
    // A failed ASSERT leaves this helper, not the test that called it. It protects the dereference
    // below, and the test goes on with its other checks.
    void expect_answers(const std::pair<bool, std::optional<fs::path>>& result, const fs::path& dir) const {
        EXPECT_TRUE(result.first);
        ASSERT_TRUE(result.second.has_value());
        EXPECT_EQ(*result.second, dir / "Velmora.exe");
    }
};

TEST_F(ProvisioningFlow, NoExecutableInstallsFromScratch) {
    const auto result = run();
    expect_answers(result, install);
    // With nothing installed there is no version to compare, so the sequence opens with fetching
    // the version information, not with checking the version.
    EXPECT_THAT(log.reports, ElementsAreArray(concat({{{0, 100, "正在获取版本信息..."}}, full_install})));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    EXPECT_EQ(server.connections(), 1u);  // lookup, probe and download
}

// A case that is one text: an installed version, a report.
struct TextCase {
    const char* name;
    const char* text;
};

class Current : public ProvisioningFlow, public ::testing::WithParamInterface<TextCase> {};

// A patch is on offer, yet the single manifest request shows that the flow stops after the version
// check. The final report names the installed version, so 1.2.0 is reported as the latest although
// the server has 1.1.0, and no downgrade takes place.
TEST_P(Current, InstalledVersionIsKept) {
    make_installation(install, 200, GetParam().text);
    offer_patch();
    const auto result = run();
    expect_answers(result, install);
    EXPECT_THAT(log.reports,
                ElementsAre(checking, Report{100, 100, std::string("主程序已是最新版本 ") + GetParam().text}));
    EXPECT_EQ(manifest_requests(), 1u);  // no patch looked for
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
}

INSTANTIATE_TEST_SUITE_P(Versions, Current,
                         ::testing::Values(TextCase{"the_latest", "1.1.0"}, TextCase{"newer_than_the_latest", "1.2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProvisioningFlow, UnreachableServiceStartsTheInstalledProgram) {
    make_installation(install, 200, "1.0.0");
    // Nothing listens on this port, so the version check cannot connect. With a complete
    // installation that still counts as success.
    set_server_url("https://127.0.0.1:" + std::to_string(closed_port()));
    const auto result = run();
    expect_answers(result, install);
    // The version reads as unknown here although version.txt holds 1.0.0.
    EXPECT_THAT(log.reports, ElementsAre(checking, Report{100, 100, "主程序已是最新版本 未知"}));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
}

TEST_F(ProvisioningFlow, PatchReportsTheCompletionTwice) {
    make_installation(install, 200, "1.0.0");
    offer_patch();
    const auto result = run();
    expect_answers(result, install);
    // The number of download reports is not fixed, so they are left out of the exact sequence and
    // checked for presence below. The size reads 0.0 MB because the test archive is tiny.
    EXPECT_THAT(log.without("下载中... "),
                ElementsAre(checking, found_new, looking_for_patch, Report{5, 100, "下载增量包 (0.0 MB)..."},
                            Report{75, 100, "正在应用增量更新..."}, patched, patched));
    EXPECT_FALSE(log.with("下载中... ").empty());
    EXPECT_THAT(out, Contains("[主程序更新] 从 1.0.0 更新到 1.1.0"));
    EXPECT_THAT(out, Contains("[增量更新成功] 从 1.0.0 更新到 1.1.0"));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    EXPECT_EQ(package_requests(), 0u);
    // The patch lookup asks for the manifest again, over the version check's connection.
    EXPECT_EQ(manifest_requests(), 2u);
    EXPECT_EQ(server.connections(), 1u);
}

// The incremental reports are those expected between finding the new version and starting the full
// install. The number of internal files decides whether the installation counts as intact: 200 are
// enough, 199 are not.
struct FallbackCase {
    const char* name;
    bool offer_patch;
    std::size_t internal_files;
    std::vector<Report> incremental_reports;
};

class Fallback : public ProvisioningFlow, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, RemovesTheInstallationAndInstallsTheServerVersion) {
    const FallbackCase c = GetParam();
    make_installation(install, c.internal_files, "1.0.0");
    // Neither package contains this file. If it is gone afterwards, the old folder was really
    // removed and not just written over.
    write_file(install / "stale.dll", "from 1.0.0");  // outside the count
    if (c.offer_patch) offer_patch();

    const auto result = run();
    expect_answers(result, install);
    EXPECT_THAT(log.reports, ElementsAreArray(concat({{checking, found_new}, c.incremental_reports, full_install})));
    EXPECT_THAT(out, Contains("[增量更新失败] 回退到完整更新"));
    EXPECT_THAT(out, Contains("[删除旧版本] " + install.u8string()));
    EXPECT_THAT(out, Not(Contains(HasSubstr("[删除旧版本失败]"))));
    EXPECT_FALSE(fs::exists(install / "stale.dll"));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    EXPECT_EQ(manifest_requests(), 2u);  // the check and the patch lookup; the full download looks up nothing
    // Holds for both cases: without an offer there is nothing to fetch, and with 199 files the
    // check for completeness comes before the patch download.
    EXPECT_THAT(server.requests_for("/patches/1.0.0-1.1.0.zip"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Reasons, Fallback,
                         ::testing::Values(FallbackCase{"no_patch", false, 200, {looking_for_patch}},
                                           FallbackCase{"not_intact", true, 199, {looking_for_patch, not_intact}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProvisioningFlow, FailedPatchFallsBackToo) {
    make_installation(install, 200, "1.0.0");
    offer_patch();
    // Set after offer_patch, so the manifest still announces the size of the real archive while
    // the server sends this page. The installation itself is intact, so the failure comes from the
    // patch alone.
    patch = "<html>Internal Server Error</html>";
    const auto result = run();
    expect_answers(result, install);
    EXPECT_THAT(out, Contains(HasSubstr("[增量更新异常] ")));
    EXPECT_THAT(out, Contains("[增量更新失败] 回退到完整更新"));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
    EXPECT_FALSE(fs::exists(tmp / "programs" / "patch-1.0.0-to-1.1.0.zip"));  // a failed patch is of no further use
}

TEST_F(ProvisioningFlow, RemovalNeverFollowsLinksOutOfTheInstallation) {
    make_installation(install, 200, "1.0.0");
    const fs::path outside = tmp / "outside";
    write_file(outside / "precious.txt", "keep me");
    // No patch is offered, so the old installation is removed in full. Links to folders sit at the
    // top and one level down, and one link points to a file; removing them must take away the link
    // and leave its target.
    fs::create_directory_symlink(outside, install / "linked_dir");
    fs::create_directory_symlink(outside, install / "_internal" / "nested_link");
    fs::create_symlink(outside / "precious.txt", install / "file_link");

    const auto result = run();
    expect_answers(result, install);
    EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
    // symlink_status looks at the link itself. Plain exists would follow it and answer for the
    // target, which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / "linked_dir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / "file_link")));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
}

// The function changes the fixture's answers after SetUp and before run, which is why the
// fixture's members are public.
struct FailedReinstall {
    const char* name;
    std::function<void(ProvisioningFlow&)> break_service;
};

class KeptInstallation : public ProvisioningFlow, public ::testing::WithParamInterface<FailedReinstall> {};

// The old installation goes only once its replacement is on disk and readable:
// when the full package cannot be had, the installed version stays whole and is started.
TEST_P(KeptInstallation, SurvivesAFailedFullDownloadAndStarts) {
    make_installation(install, 200, "1.0.0");
    write_file(install / "stale.dll", "from 1.0.0");
    GetParam().break_service(*this);

    const auto result = run();
    expect_answers(result, install);
    EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
    EXPECT_EQ(read_file(install / "stale.dll"), "from 1.0.0");
    EXPECT_EQ(read_file(install / "version.txt"), "1.0.0");
    // A marker left behind would make the next run treat this whole installation as unfinished and
    // refuse to start it.
    EXPECT_FALSE(fs::exists(install / kUnfinishedMarkerName));
    EXPECT_THAT(out, Contains("[增量更新失败] 回退到完整更新"));
    EXPECT_THAT(out, Not(Contains(HasSubstr("[删除旧版本]"))));
    EXPECT_THAT(out, Contains(HasSubstr("[完整更新失败] ")));
    // The run still answers with success, so this last report is what tells the user that the old
    // version is being started.
    EXPECT_EQ(log.reports.back(), (Report{100, 100, "更新失败，启动当前版本 1.0.0"}));
}

// The cases fail at successive stages: the probe, the download itself after a good probe, the
// opening of the archive, and the look for the program inside a valid archive. One goes through a
// failed patch first, so both kinds of update fail in the same run.
INSTANTIATE_TEST_SUITE_P(
    Failures, KeptInstallation,
    ::testing::Values(
        FailedReinstall{"package_not_found",
                        [](ProvisioningFlow& f) {
                            f.on_probe = [](const TestRequest&, TestResponse& w) { w.text("not found", 404); };
                            f.on_package = [](const TestRequest&, TestResponse& w) { w.text("not found", 404); };
                        }},
        FailedReinstall{
            "probe_unreachable",
            [](ProvisioningFlow& f) { f.on_probe = [](const TestRequest&, TestResponse& w) { w.raw = ""; }; }},
        FailedReinstall{"bad_patch_then_package_gone",
                        [](ProvisioningFlow& f) {
                            f.offer_patch();
                            f.patch = "<html>Internal Server Error</html>";
                            f.on_package = [](const TestRequest&, TestResponse& w) { w.text("gone", 410); };
                        }},
        FailedReinstall{"package_is_no_archive", [](ProvisioningFlow& f) { f.package = std::string(5000, 'x'); }},
        FailedReinstall{"package_without_program",
                        [](ProvisioningFlow& f) {
                            f.package = package_bytes(f.tmp / "p.zip", {{"readme.txt", "hi"}});
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// An installation left with the marker (a run ended part-way) is never started or
// patched: offline it fails, online it is installed again in full.
TEST_F(ProvisioningFlow, AnUnfinishedInstallationIsReinstalledNotStarted) {
    make_installation(install, 200, "1.1.0");  // looks current
    write_file(install / "stale.dll", "half of something");
    write_file(install / kUnfinishedMarkerName, "installing 1.1.0\n");
    offer_patch();

    // Kept because the second half goes back to the same server after the flow was pointed at a
    // closed port.
    const std::string origin = server.origin();
    set_server_url("https://127.0.0.1:" + std::to_string(closed_port()));
    // Unlike a complete installation, which is started when the service cannot be reached, this
    // one must fail: there is nothing whole to start.
    EXPECT_THROW(run(), DownloadError);
    EXPECT_THAT(out, Contains(HasSubstr("[安装未完成] ")));
    // The marker is dealt with before any version is compared. Otherwise the matching 1.1.0 would
    // pass as up to date.
    EXPECT_THAT(out, Not(Contains(HasSubstr("[版本检查]"))));

    set_server_url(origin);
    // The log still holds the reports of the failed run, and the comparison below is with the
    // exact sequence of the second.
    log.reports.clear();
    const auto result = run();
    expect_answers(result, install);
    // The same reports as a first install, although old files are there and are removed on the
    // way.
    EXPECT_THAT(log.reports, ElementsAreArray(concat({{{0, 100, "正在获取版本信息..."}}, full_install})));
    EXPECT_THAT(out, Contains("[删除旧版本] " + install.u8string()));
    EXPECT_FALSE(fs::exists(install / "stale.dll"));
    EXPECT_FALSE(fs::exists(install / kUnfinishedMarkerName));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    EXPECT_THAT(server.requests_for("/patches/1.0.0-1.1.0.zip"), IsEmpty());
}

// A folder in the marker's place is a marker too: never started, reinstalled,
// and gone with the old installation.
TEST_F(ProvisioningFlow, AMarkerThatIsAFolderIsAMarker) {
    make_installation(install, 200, "1.1.0");
    // Writing a file below the marker's name makes the marker a folder with something in it, so
    // removing it as a single file would not be enough.
    write_file(install / kUnfinishedMarkerName / "inside.txt", "in the marker's place");
    const auto result = run();
    expect_answers(result, install);
    EXPECT_THAT(out, Contains(HasSubstr("[安装未完成] ")));
    EXPECT_FALSE(fs::exists(install / kUnfinishedMarkerName));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "new exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
}

// Both paths may name the same folder, or the installation may lie above the home directory. The
// case called link_to_home has the same paths as home and differs in what the registry holds.
struct Protected {
    const char* name;
    const char* install;  // relative to the temporary folder
    const char* home;
};

class ProtectedFolder : public ProvisioningFlow, public ::testing::WithParamInterface<Protected> {};

// The registry may name the home directory or a folder above it: nothing is
// removed, the failure is reported, and the full install goes over what is there.
TEST_P(ProtectedFolder, IsNotRemovedAndTheFlowGoesOn) {
    const Protected c = GetParam();
    const fs::path dir = tmp / c.install;
    const fs::path user_home = tmp / c.home;
    // Points the home directory at a temporary folder while the test runs, so the refusal is tried
    // out without touching the real one.
    ScopedEnv protected_home(home_variable(), user_home.u8string());
    make_installation(dir, 200, "1.0.0");
    write_file(user_home / "Documents" / "thesis.txt", "years of work");
    // The registry gets a link whose own path is nowhere near the home directory. A refusal here
    // shows that the link is resolved before the comparison.
    if (std::string(c.name) == "link_to_home") {
        fs::create_directories(tmp / "links");
        fs::create_directory_symlink(dir, tmp / "links" / "Velmora");
        set_registry(tmp / "links" / "Velmora");
    } else {
        set_registry(dir);
    }

    const auto result = run();
    EXPECT_TRUE(result.first);
    EXPECT_EQ(read_file(user_home / "Documents" / "thesis.txt"), "years of work");
    EXPECT_THAT(out, Contains(HasSubstr("[删除旧版本失败] 拒绝删除 ")));
    EXPECT_THAT(out, Contains(HasSubstr("这是用户主目录或其上级目录")));
    // The refusal stops the removal but not the update: the new program is written over the old
    // one, next to the user's documents.
    EXPECT_EQ(read_file(dir / "Velmora.exe"), "new exe");
    EXPECT_GT(package_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Folders, ProtectedFolder,
                         ::testing::Values(Protected{"home", "users/me", "users/me"},
                                           Protected{"ancestor_of_home", "users", "users/me"},
                                           Protected{"link_to_home", "users/me", "users/me"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asks removal_refusal alone, which answers with a reason or with nothing, so naming the real root
// directory here removes nothing.
TEST(RemovalGuard, RefusesRootsAndHomeWithoutRemovingAnything) {
    TempDir tmp;
    const fs::path home = tmp / "users" / "me";
    fs::create_directories(home);
    ScopedEnv home_env(home_variable(), home.u8string());
    fs::create_directory_symlink("/", tmp / "root_link");
    fs::create_directory_symlink(home, tmp / "home_link");

    // The same few folders in many spellings: doubled and trailing slashes, dot segments, and
    // links. home / "Documents" / ".." has to be recognised although no Documents folder was made.
    for (const fs::path& refused :
         {fs::path("/"), fs::path("//"), fs::path("/."), fs::path("/.."), fs::path("/tmp/.."), tmp / "root_link",
          tmp / "root_link/", home, fs::u8path(home.u8string() + "/"), home / "Documents" / "..", home.parent_path(),
          tmp / "home_link", tmp / "users" / "me" / "." / ""}) {
        EXPECT_TRUE(removal_refusal(refused).has_value()) << refused;
    }
    // Folders inside the home directory or beside it may go. "me2" begins with the same letters as
    // "me", so a comparison of plain text prefixes would wrongly refuse it.
    for (const fs::path& allowed : {home / "AppData" / "Local" / "Velmora" / "MainProgram", tmp / "programs",
                                    tmp / "users" / "me2", fs::path("/opt/velmora")}) {
        EXPECT_FALSE(removal_refusal(allowed).has_value()) << allowed;
    }
}

TEST_F(ProvisioningFlow, DirectoryThatCannotBeMadeAgainFailsUnchanged) {
    make_installation(install, 200, "1.0.0");
    // Another program replaces the parent folder with a file while the update looks for a patch.
    log.on_report = [this](const Report& r) {
        // Runs inside the flow, on its progress callback, and acts at one report: the version
        // check is over by then and the full install has not begun.
        if (r.status != looking_for_patch.status) return;
        fs::rename(tmp / "programs", tmp / "programs_moved");
        write_file(tmp / "programs", "not a folder");
    };
    // This error leaves the flow, whereas a failed package download ends with the old version
    // being started. Here the installation is no longer at its path.
    EXPECT_THROW(run(), fs::filesystem_error);
    EXPECT_THAT(out, Contains("[增量更新失败] 回退到完整更新"));
    EXPECT_THAT(out, Not(Contains(HasSubstr("[删除旧版本]"))));  // nothing is removed before the package is there
    // The folder is needed before the package is asked for, so the failure comes without a single
    // package request.
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(log.reports.back(), looking_for_patch);
}

class CancelledFlow : public ProvisioningFlow, public ::testing::WithParamInterface<TextCase> {};

// Cancelling arrives as an exception out of a progress report, in the same place where patch
// failures turn into a full update. It has to pass through unhandled, or the user's cancel would
// start a larger download.
TEST_P(CancelledFlow, NeverFallsBack) {
    make_installation(install, 200, "1.0.0");
    offer_patch();
    log.cancel_at = GetParam().text;
    EXPECT_THROW(run(), CancelledError);
    EXPECT_THAT(out, Not(Contains("[增量更新失败] 回退到完整更新")));
    EXPECT_THAT(out, Not(Contains(HasSubstr("[增量更新异常]"))));
    // Checks presence and not content, because the case that cancels after the patch was applied
    // already has the new program.
    EXPECT_TRUE(fs::exists(install / "Velmora.exe"));
    EXPECT_EQ(package_requests(), 0u);
}

// One case for each stage of a patch update, in order. The beginning of a report's text is enough
// to name it, as with the new-version report, which goes on with version numbers.
INSTANTIATE_TEST_SUITE_P(
    Reports, CancelledFlow,
    ::testing::Values(TextCase{"checking_the_version", "正在检查版本..."}, TextCase{"new_version_found", "发现新版本"},
                      TextCase{"looking_for_a_patch", "检查是否有增量包..."}, TextCase{"mid_download", "下载中... "},
                      TextCase{"applying_the_patch", "正在应用增量更新..."}, TextCase{"patch_applied", "增量更新完成"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the last report before the fallback to a full update. Cancelling there must come before
// anything is removed, so the old program is still in place.
TEST_F(ProvisioningFlow, CancelledNotIntactUpdateLeavesTheInstallation) {
    make_installation(install, 199, "1.0.0");
    offer_patch();
    log.cancel_at = not_intact.status;
    EXPECT_THROW(run(), CancelledError);
    EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
    EXPECT_THAT(out, Not(Contains(HasSubstr("[删除旧版本]"))));
}

}  // namespace
}  // namespace velmora::test
