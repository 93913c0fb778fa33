/*
 * Checks on Windows that process::start_detached runs a program with the right command line,
 * directory and environment, and throws when it cannot. The test copies start_probe.exe to a
 * non-ASCII path, starts it, and waits on a named event. The probe signals that event after
 * closing its report, so the three lines can be read as soon as the wait succeeds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/os/process_start.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

// Switches the current directory for a scope and restores the old one on exit, also when
// start_detached throws. The setting belongs to the whole process, so its threads share it.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CurrentDirectory() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The program is started with its quoted path as the whole command line, in
// the caller's current directory and environment, even from a path with
// blanks and non-ASCII names.
TEST(ProcessStartTest, StartsTheProgramWithoutArgumentsInTheCallersDirectoryAndEnvironment) {
    ScratchDir scratch("启动");
    const std::filesystem::path program_dir = scratch.path() / L"主程序 目录";
    const std::filesystem::path work_dir = scratch.path() / L"工作 目录";
    std::filesystem::create_directories(program_dir);
    std::filesystem::create_directories(work_dir);
    const std::filesystem::path exe = program_dir / L"维尔莫拉 Velmora.exe";
    std::filesystem::copy_file(executable_dir() / "start_probe.exe", exe);

    const std::filesystem::path report = scratch.path() / L"报告.txt";
    const std::wstring event_name = L"Local\\velmora-start-probe-" + std::to_wstring(GetCurrentProcessId());
    // Created before the start because the probe only opens the event. Once signalled it stays
    // set, so a probe that finishes before the wait is not missed.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(event, nullptr);
    ScopedEnv out(L"VELMORA_PROBE_OUT", report.wstring());
    ScopedEnv name(L"VELMORA_PROBE_EVENT", event_name);
    {
        CurrentDirectory cwd(work_dir);
        process::start_detached(exe);
    }
    // A bound for a hung child only; the probe answers at once.
    const DWORD waited = WaitForSingleObject(event, 60000);
    // Closed before the assertion, which would leave the function on failure.
    CloseHandle(event);
    ASSERT_EQ(waited, WAIT_OBJECT_0);

    const std::vector<std::string> lines = read_lines(report);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "\"" + exe.u8string() + "\"");
    EXPECT_EQ(lines[1], work_dir.u8string());
    // argc counts the program itself, so 1 means no arguments.
    EXPECT_EQ(lines[2], "1");
}

TEST(ProcessStartTest, FailureToStartThrowsWithTheSystemMessage) {
    ScratchDir scratch("启动失败");
    for (const std::filesystem::path& exe : {scratch.path() / L"缺少.exe", scratch.path()}) {
        try {
            process::start_detached(exe);
            // Does not leave the test, so the directory is still tried after the missing file.
            ADD_FAILURE() << "started " << exe.u8string();
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "") << exe.u8string();
        }
    }
}

}  // namespace
}  // namespace velmora::test
