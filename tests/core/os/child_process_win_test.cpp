#include <gtest/gtest.h>

#include <fstream>

#include "core/os/child_process.h"
#include "core/text/wide_text_win.h"
#include "windows_support.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace velmora::test {
namespace {

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The program's path and the arguments as the started program's C runtime
// reads them back: blanks, quotes, backslashes before quotes and at the end,
// empty and non-ASCII ones.
// The status is the program's own (the probe ends with 2 when no event is named).
TEST(ChildProcessTest, TheProgramGetsTheArgumentsAsGivenAndItsStatusIsAnswered) {
    ScratchDir scratch("等待");
    const std::filesystem::path exe = scratch.path() / L"启动器 1.0.1" / L"velmora-launcher.exe";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(executable_dir() / "start_probe.exe", exe);
    const std::filesystem::path report = scratch.path() / L"报告.txt";
    ScopedEnv out(L"VELMORA_PROBE_OUT", report.wstring());
    ScopedEnv no_event(L"VELMORA_PROBE_EVENT", std::nullopt);

    const std::vector<std::string> arguments{"plain",     "two words", "",         "say \"hi\"",
                                             "C:\\dir\\", "a\\\\\"b",  "中文 参数"};
    EXPECT_EQ(process::run_and_wait(exe, arguments), 2);

    const std::vector<std::string> lines = read_lines(report);
    ASSERT_EQ(lines.size(), 3u);
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(win::to_wide(lines[0]).c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < count; ++i) seen.push_back(win::to_utf8(parsed[i]));
    LocalFree(parsed);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), exe.u8string());
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), arguments);
    EXPECT_EQ(lines[2], std::to_string(arguments.size() + 1));
}

TEST(ChildProcessTest, AProgramThatCannotStartThrows) {
    ScratchDir scratch("等待失败");
    EXPECT_THROW(process::run_and_wait(scratch.path() / L"缺少.exe", {}), std::runtime_error);
}

}  // namespace
}  // namespace velmora::test
