#include <gtest/gtest.h>

#include "core/fs/text_log.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

// The icon debug log: a fresh record, then the window's block appended, with
// CR LF between lines, none at the end, and a multi-line trace broken alike.
TEST(IconDebugLogTest, WritesWindowsLineBreaksInAFolderWithANonAsciiName) {
    ScratchDir temp("临时");
    const std::filesystem::path log = temp.path() / "velmora_launcher_icon_debug.log";
    ASSERT_TRUE(
        textlog::write_lines(log, {"Packaged build: False", "Added base 1: C:\\游戏\\Velmora"}, textlog::Mode::Fresh));
    ASSERT_TRUE(textlog::write_lines(log, {"Window icon:", "Traceback: line 1\nline 2\n"}, textlog::Mode::Append));
    EXPECT_EQ(
        read_file(log),
        "Packaged build: False\r\nAdded base 1: C:\\游戏\\Velmora\r\nWindow icon:\r\nTraceback: line 1\r\nline 2\r\n");

    ASSERT_TRUE(textlog::write_lines(log, {"second run"}, textlog::Mode::Fresh));
    EXPECT_EQ(read_file(log), "second run");
}

TEST(IconDebugLogTest, MissingFolderIsReportedNotThrown) {
    ScratchDir temp("临时");
    EXPECT_FALSE(
        textlog::write_lines(temp.path() / L"不存在" / "velmora_launcher_icon_debug.log", {"x"}, textlog::Mode::Fresh));
}

}  // namespace
}  // namespace velmora::test
