// The launcher's update of itself over the local HTTPS test service: only a
// signed offer of a newer launcher for this platform is taken, only the signed
// bytes are unpacked, and the version goes on trial beside the installed one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "launcher_publication.h"
#include "provisioning/launcher_update.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::file_contents;
using velmora::test::read_file;
using velmora::test::write_file;
namespace launcher = velmora::launcher;

namespace {

class LauncherUpdate : public velmora::test::LauncherPublication {
public:
    std::optional<std::string> update(const std::string& running = "1.0.0") {
        return launcher::update_launcher({root, std::nullopt}, running);
    }
    // Only the installed launcher (and the state and its lock): no version beside it, no download left.
    void expect_untouched() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename() != "launcher-versions.json" && e.path().filename() != "launcher-versions.lock")
                names.push_back(e.path().filename().u8string());
        EXPECT_EQ(names, std::vector<std::string>{launcher::executable_name()});
        EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    }
    // Signs the document again after changing the folder's launcher record by hand.
    void sign_with(const std::function<void(json&)>& change) {
        json value = json::parse(velmora::release::release_document(releases, ++serial, "2099-01-01T00:00:00Z"));
        change(value);
        std::lock_guard<std::mutex> lock(mutex);
        document = velmora::test::signed_by(value.dump(2), {0});
    }
};

TEST_F(LauncherUpdate, ANewerSignedLauncherIsDownloadedCheckedAndPutOnTrial) {
    EXPECT_EQ(update(), "1.0.1");
    EXPECT_EQ(file_contents(launcher::version_dir(root, "1.0.1")), file_contents(tree));
#ifndef _WIN32
    EXPECT_NE(fs::status(launcher::version_dir(root, "1.0.1") / launcher::executable_name()).permissions() &
                  fs::perms::owner_exec,
              fs::perms::none);
#endif
    const auto state = launcher::read_state(root);
    EXPECT_EQ(state.trial, "1.0.1");
    EXPECT_EQ(state.trial_starts, 0);
    EXPECT_EQ(state.current, std::nullopt);
    // Nothing of the download or the unpacking is left beside the versions, and the installed one is as it was.
    EXPECT_FALSE(fs::exists(root / "app-1.0.1.zip"));
    EXPECT_FALSE(fs::exists(launcher::staging_dir(root, "1.0.1")));
    EXPECT_EQ(read_file(root / launcher::executable_name()), "#!/bin/sh\nexit 0\n");

    // The version itself finds nothing newer, and asking again downloads nothing.
    EXPECT_EQ(update("1.0.1"), std::nullopt);
    EXPECT_EQ(update(), "1.0.1");
    EXPECT_EQ(package_requests(), 1u);

    // Chosen, confirmed: it is current and the next version replaces it the same way.
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1");
    launcher::confirm_version(root, "1.0.1");
    write_file(tree / "lib" / "libVelmoraQt.so", "fixed");
    publish_launcher("1.0.2", tree);
    EXPECT_EQ(update("1.0.1"), "1.0.2");
    EXPECT_EQ(file_contents(launcher::version_dir(root, "1.0.2")), file_contents(tree));
    EXPECT_EQ(launcher::read_state(root).current, "1.0.1");
    EXPECT_TRUE(fs::exists(launcher::version_dir(root, "1.0.1")));
}

struct NoOffer {
    const char* name;
    std::function<void(LauncherUpdate&)> arrange;
    const char* running;
};

class NoUpdate : public LauncherUpdate, public ::testing::WithParamInterface<NoOffer> {};

TEST_P(NoUpdate, LeavesTheInstallationAsItIs) {
    GetParam().arrange(*this);
    velmora::test::CaptureStdout out;
    EXPECT_EQ(update(GetParam().running), std::nullopt);
    expect_untouched();
    EXPECT_EQ(package_requests(), 0u);
    // One diagnostic line at most, never a box.
    EXPECT_LE(out.lines().size(), 1u) << out.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoUpdate,
    ::testing::Values(
        NoOffer{"no_trust_root", [](LauncherUpdate&) { velmora::trust::set_configured_root(std::nullopt); }, "1.0.0"},
        NoOffer{"the_same_version", [](LauncherUpdate&) {}, "1.0.1"},
        NoOffer{"a_lower_version", [](LauncherUpdate&) {}, "1.2.0"},
        NoOffer{"no_launcher_record", [](LauncherUpdate& t) { t.sign_with([](json& d) { d.erase("launcher"); }); },
                "1.0.0"},
        NoOffer{"only_another_platform",
                [](LauncherUpdate& t) { t.sign_with([](json& d) { d["launcher"][0]["platform"] = "other"; }); },
                "1.0.0"},
        NoOffer{"a_record_off_the_origin",
                [](LauncherUpdate& t) {
                    t.sign_with([](json& d) { d["launcher"][0]["url"] = "//evil.example/launcher.zip"; });
                },
                "1.0.0"},
        NoOffer{"a_record_without_a_digest",
                [](LauncherUpdate& t) { t.sign_with([](json& d) { d["launcher"][0].erase("sha256"); }); }, "1.0.0"},
        NoOffer{"an_unsigned_document",
                [](LauncherUpdate& t) {
                    std::lock_guard<std::mutex> lock(t.mutex);
                    t.document.signatures.clear();
                },
                "1.0.0"},
        NoOffer{"a_version_that_failed_before",
                [](LauncherUpdate& t) {
                    launcher::VersionState state;
                    state.bad = {"1.0.1"};
                    launcher::write_state(t.root, state);
                },
                "1.0.0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    std::function<void(LauncherUpdate&)> arrange;
};

class RefusedPackage : public LauncherUpdate, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPackage, IsDeletedAndTheRunningVersionStays) {
    GetParam().arrange(*this);
    EXPECT_EQ(update(), std::nullopt);
    expect_untouched();
    EXPECT_GE(package_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPackage,
    ::testing::Values(Refusal{"tampered",
                              [](LauncherUpdate& t) {
                                  std::lock_guard<std::mutex> lock(t.mutex);
                                  t.package[t.package.size() / 2] ^= 0x20;
                              }},
                      Refusal{"oversized",
                              [](LauncherUpdate& t) {
                                  std::lock_guard<std::mutex> lock(t.mutex);
                                  t.package += std::string(4096, 'x');
                              }},
                      Refusal{"signed_smaller_than_served",
                              [](LauncherUpdate& t) { t.sign_with([](json& d) { d["launcher"][0]["size"] = 1000; }); }},
                      Refusal{
                          "no_launcher_inside",
                          [](LauncherUpdate& t) {
                              // Signed as it is, but it holds nothing to start.
                              const fs::path file = t.releases / t.package_name;
                              velmora::test::make_zip(file, {{"readme.txt", "no launcher here", std::nullopt, false}});
                              std::lock_guard<std::mutex> lock(t.mutex);
                              t.package = read_file(file);
                              t.document = velmora::test::signed_by(
                                  velmora::release::release_document(t.releases, ++t.serial, "2099-01-01T00:00:00Z"),
                                  {0});
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherUpdate, ABrokenDownloadGoesOnFromWhereItStopped) {
    // Within one run: each pass breaks after 100 kB and the next asks for the rest.
    {
        std::lock_guard<std::mutex> lock(mutex);  // the service's answers read it
        drop_after = 100 * 1000;
    }
    EXPECT_EQ(update(), "1.0.1");
    const auto requests = server.requests_for("/api/launcher/" + package_name);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("range"), "bytes=0-");
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(file_contents(launcher::version_dir(root, "1.0.1")), file_contents(tree));

    // Across runs: what an earlier run left is resumed, not fetched again.
    fs::remove_all(launcher::version_dir(root, "1.0.1"));
    fs::remove(root / "launcher-versions.json");
    {
        std::lock_guard<std::mutex> lock(mutex);
        drop_after.reset();
    }
    server.clear_requests();
    write_file(root / "app-1.0.1.zip", package.substr(0, 5000));
    EXPECT_EQ(update(), "1.0.1");
    ASSERT_EQ(package_requests(), 1u);
    EXPECT_EQ(server.requests_for("/api/launcher/" + package_name)[0].header("range"), "bytes=5000-");
}

TEST_F(LauncherUpdate, AServiceThatStopsSendingEndsTheCheckWithinItsTimeOut) {
    velmora::test::ScopedTiming timing;
    velmora::timing().pass_timeout = std::chrono::milliseconds(300);
    {
        std::lock_guard<std::mutex> lock(mutex);  // the service's answers read it
        stall_after = 1000;
    }
    EXPECT_EQ(update(), std::nullopt);
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    EXPECT_FALSE(fs::exists(launcher::version_dir(root, "1.0.1")));
}

TEST_F(LauncherUpdate, ATrickleEndsTheDownloadWithinTheLowSpeedWindow) {
    velmora::test::ScopedTiming timing;
    velmora::timing().low_speed_window = std::chrono::milliseconds(300);
    {
        std::lock_guard<std::mutex> lock(mutex);  // the service's answers read it
        drip = std::chrono::milliseconds(20);
    }
    EXPECT_EQ(update(), std::nullopt);
    // One pass: a trickle is not resumed pass after pass.
    EXPECT_EQ(package_requests(), 1u);
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
}

}  // namespace
