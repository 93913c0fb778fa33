/*
 * Checks that process::start_detached launches a program, returns without waiting for it, and
 * throws a readable std::runtime_error when it cannot start one. The tests run small shell scripts
 * that learn from the inherited VELMORA_TEST_MARKER variable where to leave a marker file, and the
 * test polls for that file. The failure cases reuse the same fixture with paths that cannot be
 * executed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/os/process_start.h"
#include "test_env.h"
#include "test_files.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, before the script is started; Linux
// refuses to execute a file still open for writing. With executable false the file keeps its
// creation mode.
void write_script(const fs::path& p, const std::string& body, bool executable = true) {
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    if (executable) fs::permissions(p, fs::perms::owner_all);
}

class StartDetached : public ::testing::Test {
protected:
    // The order of these members matters: marker is built from dir, and marker_env from marker.
    TempDir dir;
    fs::path marker = dir / "record.txt";
    ScopedEnv marker_env{"VELMORA_TEST_MARKER", marker.u8string()};
};

TEST_F(StartDetached, RunsWithoutArgumentsInOurDirectoryAndEnvironmentAndLeavesNoZombie) {
    const fs::path exe = dir / "主 程序.sh";  // blank and non-ASCII in the name
    // The script writes under a .tmp name and then renames it, so once the marker exists its
    // record is complete.
    write_script(
        exe,
        "printf '%s\\n%s\\n%s\\n%s\\n' \"$#\" \"$PWD\" \"$VELMORA_TEST_MARKER\" \"$$\" > \"$VELMORA_TEST_MARKER.tmp\"\n"
        "mv \"$VELMORA_TEST_MARKER.tmp\" \"$VELMORA_TEST_MARKER\"\n");

    process::start_detached(exe);

    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    const std::string record = read_file(marker);
    const std::string expected_start = "0\n" + fs::current_path().u8string() + "\n" + marker.u8string() + "\n";
    ASSERT_EQ(record.substr(0, expected_start.size()), expected_start);
    // The record ends with the script's process number and a newline; the 1 taken off drops that
    // newline.
    const std::string pid = record.substr(expected_start.size(), record.size() - expected_start.size() - 1);
    ASSERT_FALSE(pid.empty());
    // Once it has exited, something has collected it: no zombie stays in /proc.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / pid); }));
}

// The script loops until the .go file exists, and that is created only after the call returns, so
// a start_detached that waited would hang here.
TEST_F(StartDetached, DoesNotWaitForTheProgram) {
    const fs::path exe = dir / "slow.sh";
    write_script(exe,
                 "while [ ! -e \"$VELMORA_TEST_MARKER.go\" ]; do sleep 0.05; done\n: > \"$VELMORA_TEST_MARKER\"\n");
    process::start_detached(exe);  // returns while the program still waits
    EXPECT_FALSE(fs::exists(marker));
    std::ofstream(marker.u8string() + ".go").put('x');
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
}

enum class Unstartable { Missing, NotExecutable, Directory, Empty };

void PrintTo(Unstartable u, std::ostream* os) { *os << static_cast<int>(u); }

class StartFailure : public StartDetached, public ::testing::WithParamInterface<Unstartable> {};

TEST_P(StartFailure, ThrowsAReadableDescription) {
    fs::path exe = dir / "Velmora.exe";
    switch (GetParam()) {
        case Unstartable::Missing:
            break;
        case Unstartable::NotExecutable:
            write_script(exe, ": > \"$VELMORA_TEST_MARKER\"\n", false);
            break;
        case Unstartable::Directory:
            fs::create_directories(exe);
            break;
        case Unstartable::Empty:
            exe = fs::path();
            break;
    }
    try {
        process::start_detached(exe);
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // For the empty path this search matches at 0, so the length check below carries the case:
        // the message must be longer than 4 bytes.
        EXPECT_NE(what.find(exe.u8string()), std::string::npos) << what;
        EXPECT_GT(what.size(), exe.u8string().size() + 4) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartFailure,
                         ::testing::Values(Unstartable::Missing, Unstartable::NotExecutable, Unstartable::Directory,
                                           Unstartable::Empty),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Unstartable::Missing:
                                     return "Missing";
                                 case Unstartable::NotExecutable:
                                     return "NotExecutable";
                                 case Unstartable::Directory:
                                     return "Directory";
                                 case Unstartable::Empty:
                                     return "EmptyPath";
                             }
                             return "";
                         });

}  // namespace
}  // namespace velmora::test
