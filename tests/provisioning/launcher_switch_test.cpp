// The installed launcher's hand-over to its versions, and the update killed at
// each of its steps: whatever happens, the next start runs one complete version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_publication.h"
#include "provisioning/launcher_start.h"
#include "provisioning/launcher_update.h"

// Drives the launcher's version switching through real processes and judges it by what is left on
// disk. The HandOver tests install shell scripts as versions, call hand_over in the test process,
// and read the starts file and the state file to see what ran. The KilledUpdate tests run
// update_launcher in a child process that gets its folder, trust root and server origin through
// arguments and environment. The child is killed, paused or left to finish, then reaped with
// waitpid, and only after that is the folder's final state checked.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace fs = std::filesystem;
using velmora::test::file_contents;
using velmora::test::read_file;
using velmora::test::write_file;
namespace launcher = velmora::launcher;

namespace {

class HandOver : public ::testing::Test {
protected:
    // Status 99 is one no test expects, so running the installed launcher by mistake would show up
    // as a wrong result.
    HandOver() { write_file(root / launcher::executable_name(), "#!/bin/sh\nexit 99\n"); }
    // A version whose launcher is the script body, after a line that counts its starts.
    void version(const std::string& v, const std::string& body) {
        const fs::path exe = launcher::version_dir(root, v) / launcher::executable_name();
        // The start is logged outside root, before the body runs, so a version that crashes is
        // still counted. The cd lets bodies name the state file by a relative path.
        write_file(exe, "#!/bin/sh\necho " + v + " >> '" + (work / "starts.txt").u8string() + "'\ncd '" +
                            root.u8string() + "'\n" + body);
        fs::permissions(exe, fs::perms(0755));
    }
    // What a version does once its window is shown.
    static std::string confirms(const std::string& v) {
        // Writing s.tmp and renaming it replaces the state in one step, so a reader never finds
        // half a file. The new state has no trial entry, which ends the trial.
        return "printf '{\"current\": \"" + v + "\", \"bad\": []}' > s.tmp && mv s.tmp launcher-versions.json\n";
    }
    std::string starts() const { return read_file(work / "starts.txt"); }
    velmora::test::TempDir work;
    fs::path root = work / "launcher";
};

TEST_F(HandOver, TheVersionOnTrialRunsWithTheSameArgumentsAndItsStatusIsTheLaunchers) {
    // printf repeats its format for each argument, so every one ends in a bar and an empty
    // argument still shows, as "||".
    version("1.0.1", "printf '%s|' \"$@\" > args.txt\n" + confirms("1.0.1") + "exit 7\n");
    launcher::put_on_trial(root, "1.0.1");
    EXPECT_EQ(launcher::hand_over(root, "1.0.0", {"a b", "--x", "", "中文"}), 7);
    EXPECT_EQ(read_file(root / "args.txt"), "a b|--x||中文|");
    EXPECT_EQ(launcher::read_state(root).current, "1.0.1");
    EXPECT_EQ(starts(), "1.0.1\n");
}

TEST_F(HandOver, AVersionThatCrashesTwiceGivesWayToTheOneBeforeItInTheSameStart) {
    version("1.0.1", "exit 0\n");  // current already: it has nothing to confirm
    version("1.0.2", "kill -SEGV $$\n");
    launcher::VersionState state;
    state.current = "1.0.1";
    launcher::write_state(root, state);
    launcher::put_on_trial(root, "1.0.2");
    EXPECT_EQ(launcher::hand_over(root, "1.0.0", {}), 0);
    EXPECT_EQ(starts(), "1.0.2\n1.0.2\n1.0.1\n");
    EXPECT_TRUE(launcher::read_state(root).is_bad("1.0.2"));
    EXPECT_FALSE(fs::exists(launcher::version_dir(root, "1.0.2")));

    // Without a version before it, the installed launcher runs itself.
    version("1.0.3", "exit 1\n");
    // Without the state file 1.0.1 is no longer current, so there is nothing to fall back on once
    // 1.0.3 fails.
    fs::remove(root / "launcher-versions.json");
    launcher::put_on_trial(root, "1.0.3");
    EXPECT_EQ(launcher::hand_over(root, "1.0.0", {}), std::nullopt);
    EXPECT_TRUE(launcher::read_state(root).is_bad("1.0.3"));
}

TEST_F(HandOver, AVersionThatUnpackedANewerOneHandsOverToIt) {
    // Status 75 makes hand_over read the state again instead of returning: it finds 1.0.2 on
    // trial, starts it, and returns that version's 0.
    version("1.0.1",
            "printf '{\"trial\": \"1.0.2\", \"trial_starts\": 0, \"bad\": []}' > s.tmp\n"
            "mv s.tmp launcher-versions.json\nexit 75\n");
    version("1.0.2", confirms("1.0.2") + "exit 0\n");
    launcher::put_on_trial(root, "1.0.1");
    EXPECT_EQ(launcher::hand_over(root, "1.0.0", {}), 0);
    EXPECT_EQ(starts(), "1.0.1\n1.0.2\n");
    EXPECT_EQ(launcher::read_state(root).current, "1.0.2");
}

class KilledUpdate : public velmora::test::LauncherPublication {
protected:
    // The root configured in this process is not visible to the child, so it is passed as a file.
    KilledUpdate() { write_file(root_file, velmora::trust::root_text(*velmora::trust::configured_root())); }

    // Starts the update child and returns at once; the caller has to reap the pid. An empty
    // kill_at lets the update run to its end.
    pid_t spawn(const std::string& kill_at) {
        std::vector<std::string> args{VELMORA_LAUNCHER_UPDATE_CHILD, root.u8string(), root_file.u8string(), kill_at};
        std::vector<char*> argv;
        // argv points into the strings of args, which must therefore not change or go away before
        // posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
        return pid;
    }
    // The next start runs the installed launcher or a complete version, and the next update completes the switch.
    void expect_one_complete_version(const std::string& moment) {
        // Depending on the moment of the kill, the version is already chosen and must be complete,
        // or nothing is chosen and a fresh update has to finish the work.
        const auto chosen = launcher::choose_version(root, "1.0.0");
        if (chosen) {
            EXPECT_EQ(*chosen, "1.0.1") << moment;
            EXPECT_EQ(file_contents(launcher::version_dir(root, *chosen)), file_contents(tree)) << moment;
        }
        EXPECT_EQ(read_file(root / launcher::executable_name()), "#!/bin/sh\nexit 0\n") << moment;
        if (!chosen) {
            EXPECT_EQ(launcher::update_launcher({root, std::nullopt}, "1.0.0"), "1.0.1") << moment;
        }
        EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1") << moment;
        EXPECT_EQ(file_contents(launcher::version_dir(root, "1.0.1")), file_contents(tree)) << moment;
    }

    fs::path root_file = work / "release_root.json";
    // Initialised after the base class has started the server, so the origin is the one actually
    // served; children inherit it through environ.
    velmora::test::ScopedEnv origin{"VELMORA_SERVER_URL", server.origin()};
};

class KilledAtStep : public KilledUpdate, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledAtStep, LeavesOneCompleteVersionToStart) {
    const pid_t pid = spawn(GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Proves the step was reached: a child that never met it would exit normally and the test
    // would check nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << WEXITSTATUS(status);
    expect_one_complete_version(GetParam());
}

// Each value must equal a step name update_launcher reports, and it also becomes part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Steps, KilledAtStep, ::testing::Values("download", "unpack", "rename", "trial", "cleanup"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(KilledUpdate, InTheMiddleOfTheDownloadLeavesOneCompleteVersionToStart) {
    {
        std::lock_guard<std::mutex> lock(mutex);  // the service's answers read it
        // The package holds 300 kB of random bytes, which hardly compress, so a stall after 150 kB
        // falls inside it and leaves room to see 100 kB on disk.
        stall_after = 150 * 1000;
    }
    const pid_t pid = spawn("");
    const fs::path part = root / "app-1.0.1.zip";
    ASSERT_TRUE(velmora::test::eventually([&] {
        std::error_code ec;
        // On failure file_size returns the largest value, which would pass the comparison, so the
        // error code is checked as well.
        return fs::file_size(part, ec) >= 100 * 1000 && !ec;
    }));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Measured after the child is reaped, when it can write no more. With 120000 bytes held, the
    // next request must ask for "bytes=120000-".
    const auto held = fs::file_size(part);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stall_after.reset();
    }
    // Drops the child's own request, so that request 0 below is the resumed one.
    server.clear_requests();
    expect_one_complete_version("mid-download");
    EXPECT_EQ(server.requests_for("/api/launcher/" + package_name).at(0).header("range"),
              "bytes=" + std::to_string(held) + "-");
}

TEST_F(KilledUpdate, ASecondLauncherDuringTheSwitchWaitsAndTakesWhatTheFirstUnpacked) {
    velmora::test::ScopedTiming timing;
    velmora::timing().lock_poll = std::chrono::milliseconds(20);
    const pid_t pid = spawn("pause-rename");
    // Once the staging folder exists the child is in the middle of its update, and its 2 s pause
    // keeps it there while the second update starts.
    ASSERT_TRUE(velmora::test::eventually([&] { return fs::exists(launcher::staging_dir(root, "1.0.1")); }));
    EXPECT_EQ(launcher::update_launcher({root, std::nullopt}, "1.0.0"), "1.0.1");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The one request is the child's; the second update downloaded nothing.
    EXPECT_EQ(package_requests(), 1u);
    EXPECT_EQ(launcher::read_state(root).trial, "1.0.1");
    EXPECT_EQ(launcher::choose_version(root, "1.0.0"), "1.0.1");
    EXPECT_EQ(file_contents(launcher::version_dir(root, "1.0.1")), file_contents(tree));
}

TEST_F(KilledUpdate, ARunToTheEndPutsTheVersionOnTrial) {
    const pid_t pid = spawn("");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(launcher::read_state(root).trial, "1.0.1");
}

}  // namespace
