/*
 * Checks how log lines are joined and written: the break goes between lines, Fresh replaces the
 * file, Append puts a break before its block, and failures come back as false. The fixture gives
 * each test a new folder and a file with a non-ASCII name in it.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/fs/text_log.h"

namespace fs = std::filesystem;
using velmora::textlog::join_lines;
using velmora::textlog::Mode;
using velmora::textlog::write_lines;

namespace {

// Binary mode shows the line breaks as they are on disk.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TextLog : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps test processes that run side by side out of each other's folder.
        dir = fs::temp_directory_path() / ("velmora-textlog-" + std::to_string(rd()));
        fs::create_directories(dir);
        file = dir / fs::u8path("图标 log.txt");
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, file;
};

TEST_F(TextLog, JoinsWithTheGivenBreakAndNoneAfterTheLast) {
    EXPECT_EQ(join_lines({"a", "b", "c"}, "\n"), "a\nb\nc");
    EXPECT_EQ(join_lines({"a", "b"}, "\r\n"), "a\r\nb");
    EXPECT_EQ(join_lines({}, "\r\n"), "");
    // A multi-line trace follows the same line breaks, its own final one included.
    EXPECT_EQ(join_lines({"x", "Traceback: one\ntwo\n"}, "\r\n"), "x\r\nTraceback: one\r\ntwo\r\n");
}

TEST_F(TextLog, FreshReplacesAndAppendAddsABreakFirst) {
    std::ofstream(file) << "old content from an earlier run";
    ASSERT_TRUE(write_lines(file, {"Total bases: 1", "路径: /tmp"}, Mode::Fresh, "\r\n"));
    EXPECT_EQ(read(file), "Total bases: 1\r\n路径: /tmp");
    ASSERT_TRUE(write_lines(file, {"[W] a", "[W] b"}, Mode::Append, "\r\n"));
    // The first block ends without a break, so Append has to supply the one before [W] a.
    EXPECT_EQ(read(file), "Total bases: 1\r\n路径: /tmp\r\n[W] a\r\n[W] b");
}

TEST_F(TextLog, AppendCreatesAMissingFile) {
    ASSERT_TRUE(write_lines(file, {"[W] a"}, Mode::Append, "\n"));
    // The leading break is written even when there is no earlier text, so a new file starts with
    // an empty line.
    EXPECT_EQ(read(file), "\n[W] a");
}

TEST_F(TextLog, NativeBreakIsTheDefault) {
    ASSERT_TRUE(write_lines(file, {"a", "b"}, Mode::Fresh));
#ifdef _WIN32
    EXPECT_EQ(read(file), "a\r\nb");
#else
    EXPECT_EQ(read(file), "a\nb");
#endif
}

TEST_F(TextLog, FailureIsReportedNotThrown) {
    EXPECT_FALSE(write_lines(dir / "missing" / "log.txt", {"a"}, Mode::Fresh));
    EXPECT_FALSE(write_lines(dir, {"a"}, Mode::Append));  // a directory, not a file
    // The failed write must not have created the missing parent folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
