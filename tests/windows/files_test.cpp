/*
 * Checks the Windows side of two platform helpers: the path of the running program and the writing
 * of private files. The file tests use scratch folders with non-ASCII names, so a path passed
 * through a narrow code page would show up.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/executable_path.h"
#include "platform/private_file.h"
#include "support.h"

namespace velmora::test {
namespace {

TEST(ExecutablePathTest, NamesTheRunningProgram) {
    const std::filesystem::path exe = executable_path();
    EXPECT_TRUE(exe.is_absolute()) << exe.u8string();
    EXPECT_EQ(exe.filename().u8string(), "velmora_windows_tests.exe");
    EXPECT_TRUE(std::filesystem::equivalent(exe.parent_path(), executable_dir()));
}

// The token file is replaced whole, under a profile folder with a non-ASCII name.
TEST(PrivateFileTest, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    ScratchDir profile("用户");
    const std::filesystem::path dir = profile.path() / ".velmora";
    std::filesystem::create_directories(dir);
    const std::filesystem::path token = dir / "token.json";

    write_private_file(token, "{\n  \"username\": \"张伟\"\n}");
    // The second text is shorter than the first, so any remains of the old content would show.
    write_private_file(token, "{}");
    EXPECT_EQ(read_file(token), "{}");
    // The folder must hold one entry, the token itself; a leftover temporary file would make it
    // two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(PrivateFileTest, MissingFolderThrowsNamingThePath) {
    ScratchDir profile("用户");
    const std::filesystem::path token = profile.path() / L"缺少" / "token.json";
    try {
        write_private_file(token, "secret-bytes");
        FAIL() << "wrote into a missing folder";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("缺少"), std::string::npos) << what;
        // The error names the path but must not repeat the content being written.
        EXPECT_EQ(what.find("secret-bytes"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace velmora::test
