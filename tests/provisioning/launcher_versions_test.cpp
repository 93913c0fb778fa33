// Which of the launcher's versions starts: the one on trial for two starts,
// then the one before it; a confirmed version clears the others away.
#include <gtest/gtest.h>

#include <algorithm>

#include "provisioning/launcher_versions.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using velmora::test::read_file;
using velmora::test::write_file;
namespace launcher = velmora::launcher;

namespace {

// Each test gets its own temporary installation with a launcher already in its root. Tests unpack
// versions beside it, set the stored state, and then ask which version would start, where no value
// stands for the installed launcher itself.
class LauncherVersions : public ::testing::Test {
protected:
    LauncherVersions() { write_file(root / launcher::executable_name(), "installed"); }
    // The file's content is its version, while the installed launcher holds "installed", so a copy
    // that overwrote the installed one would show in its text.
    void unpack(const std::string& version) {
        write_file(launcher::version_dir(root, version) / launcher::executable_name(), version);
    }
    velmora::test::TempDir work;
    // Declared after work because its initialiser reads work, and members are initialised in the
    // order of their declaration.
    fs::path root = work / "launcher";
};

TEST_F(LauncherVersions, AVersionFolderBelongsToTheInstallationAboveIt) {
    unpack("1.0.1");
    const auto inside = launcher::placement_of(launcher::version_dir(root, "1.0.1"));
    EXPECT_EQ(inside.root, root);
    EXPECT_EQ(inside.version, "1.0.1");
    // None of these is a version folder: the root itself, a staging folder, a well-named folder
    // whose parent holds no launcher, and a folder under the root whose name carries no version.
    // Each counts as its own root.
    for (const fs::path& dir : {root, launcher::staging_dir(root, "1.0.1"), work / "app-1.0.1", root / "app-x"}) {
        const auto own = launcher::placement_of(dir);
        EXPECT_EQ(own.root, dir);
        EXPECT_EQ(own.version, std::nullopt) << dir;
    }
}

TEST_F(LauncherVersions, ATrialStartsTwiceThenTheVersionBeforeItRunsAndItIsNotTriedAgain) {
    unpack("1.0.1");
    unpack("1.0.2");
    launcher::VersionState state;
    state.current = "1.0.1";
    launcher::write_state(root, state);
    // Comes after write_state, since the trial is added to the stored state: 1.0.1 stays current
    // and is what the third start falls back to.
    launcher::put_on_trial(root, "1.0.2");

    // The second argument is the installed launcher's version, here older than both copies. Each
    // choice of the trial counts as a start before anything is known of its success: the count
    // goes from 0 to 1 to 2, and the third call gives up.
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.2");
    EXPECT_EQ(launcher::read_state(root).trial_starts, 1);
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.2");
    velmora::test::CaptureStdout out;
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1");
    EXPECT_NE(out.text().find("1.0.2"), std::string::npos);
    state = launcher::read_state(root);
    EXPECT_EQ(state.bad, std::vector<std::string>{"1.0.2"});
    EXPECT_EQ(state.trial, std::nullopt);
    EXPECT_FALSE(fs::exists(launcher::version_dir(root, "1.0.2")));
    // Current versions are not counted: it starts as often as it is started.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1");

    // A failed first update goes back to the installed launcher.
    unpack("1.0.3");
    // Without the state file there is no current version left to return to, so the third start
    // below yields no value.
    fs::remove(root / "launcher-versions.json");
    launcher::put_on_trial(root, "1.0.3");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.3");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.3");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    EXPECT_TRUE(launcher::read_state(root).is_bad("1.0.3"));
}

TEST_F(LauncherVersions, AConfirmedVersionBecomesCurrentAndTheOthersGo) {
    unpack("1.0.1");
    unpack("1.0.2");
    // Leftovers of an update to 1.0.3: a half-unpacked staging folder and a partial archive.
    // Confirming 1.0.2 has to clear both, but leave notes.txt, which is not the launcher's.
    write_file(launcher::staging_dir(root, "1.0.3") / "half", "x");
    write_file(root / "app-1.0.3.zip", "part");
    write_file(root / "notes.txt", "the user's");
    launcher::VersionState state;
    state.current = "1.0.1";
    launcher::write_state(root, state);
    launcher::put_on_trial(root, "1.0.2");

    // A version that is neither current nor on trial confirms nothing.
    launcher::confirm_version(root, "1.0.9");
    EXPECT_TRUE(fs::exists(launcher::version_dir(root, "1.0.1")));

    launcher::confirm_version(root, "1.0.2");
    state = launcher::read_state(root);
    EXPECT_EQ(state.current, "1.0.2");
    EXPECT_EQ(state.trial, std::nullopt);
    std::vector<std::string> names;
    // Comparing the whole listing shows both what went and what stayed. Both lists are sorted
    // because directory order is unspecified and the executable's name comes from a function.
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().u8string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"app-1.0.2", "launcher-versions.json", "launcher-versions.lock", "notes.txt",
                                      launcher::executable_name()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(read_file(root / launcher::executable_name()), "installed");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.2");
}

TEST_F(LauncherVersions, AnInstalledLauncherAsNewAsTheVersionsRunsItself) {
    unpack("1.0.1");
    unpack("1.0.2");
    launcher::VersionState state;
    state.current = "1.0.1";
    launcher::write_state(root, state);
    launcher::put_on_trial(root, "1.0.2");
    // An installer put 1.0.2 in place over the update to it: no start of the copy is counted.
    EXPECT_EQ(launcher::choose_version(root, "1.0.2"), std::nullopt);
    // The trial is dropped without being marked bad, as it never failed. The current version stays
    // recorded, so an older installed launcher would still hand over to 1.0.1 below.
    EXPECT_EQ(launcher::read_state(root).trial, std::nullopt);
    EXPECT_EQ(launcher::read_state(root).bad, std::vector<std::string>{});
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1");
}

TEST_F(LauncherVersions, WhatCannotBeStartedIsPassedOver) {
    // No state, a damaged one, or one naming folders that do not hold a launcher: the installed one runs.
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    write_file(root / "launcher-versions.json", "{\"current\": \"1.0.1\", \"tri");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    // The current version would lead out of the root, and the trial's folder gets a file but no
    // executable. Both are passed over, and the trial is also taken out of the state.
    write_file(root / "launcher-versions.json",
               R"({"current": "../../elsewhere", "trial": "1.0.2", "trial_starts": 0, "bad": []})");
    write_file(launcher::version_dir(root, "1.0.2") / "lib.so", "a folder without its launcher");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), std::nullopt);
    EXPECT_EQ(launcher::read_state(root).trial, std::nullopt);
}

}  // namespace
