/*
 * Checks the executable path lookup and the private, atomic and durable file writers on Windows,
 * using folders with non-ASCII names. The write tests write twice to one path, read the result
 * back and count the folder's entries, so that a leftover temporary file shows up. The failure
 * tests look at the message as well as the exception type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/fs/atomic_file.h"
#include "core/fs/executable_path.h"
#include "core/fs/private_file.h"
#include "windows_support.h"

namespace velmora::test {
namespace {
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(ExecutablePathTest, NamesTheRunningProgram) {
    const std::filesystem::path exe = executable_path();
    EXPECT_TRUE(exe.is_absolute()) << exe.u8string();
    EXPECT_EQ(exe.filename().u8string(), "velmora_windows_tests.exe");
    // Compares the folders as file system objects, so a different spelling of the same path
    // passes.
    EXPECT_TRUE(std::filesystem::equivalent(exe.parent_path(), executable_dir()));
}

// The token file is replaced whole, under a profile folder with a non-ASCII name.
TEST(PrivateFileTest, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    ScratchDir profile("用户");
    const std::filesystem::path dir = profile.path() / ".velmora";
    std::filesystem::create_directories(dir);
    const std::filesystem::path token = dir / "token.json";

    write_private_file(token, "{\n  \"username\": \"张伟\"\n}");
    write_private_file(token, "{}");
    EXPECT_EQ(read_file(token), "{}");
    // The count of 1 is token.json itself; a temporary left by either write would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// version.txt and the install marker, in an installation under a non-ASCII folder.
TEST(AtomicFileTest, ReplacesWritesDurablyAndFlushes) {
    ScratchDir install("安装");
    const std::filesystem::path version = install.path() / "version.txt";
    write_file_atomically(version, "1.0.0");
    write_file_atomically(version, "1.1.0");
    EXPECT_EQ(read_file(version), "1.1.0");
    write_file_durably(install.path() / "install.incomplete", "installing 1.1.0\n");
    // The second text is shorter than the first, so bytes left from an earlier, longer write would
    // show in the read below.
    write_file_durably(install.path() / "install.incomplete", "x");
    EXPECT_EQ(read_file(install.path() / "install.incomplete"), "x");
    // The two entries are version.txt and install.incomplete.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install.path()), std::filesystem::directory_iterator()),
              2);
    EXPECT_NO_THROW(flush_to_disk(install.path()));
    // The expected text stops after the folder, which leaves the temporary file's own name open.
    EXPECT_THAT(
        [&] { write_file_atomically(install.path() / L"缺少" / "version.txt", "1"); },
        ThrowsMessage<std::runtime_error>(HasSubstr("无法创建临时文件 " + (install.path() / L"缺少").u8string())));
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
        // The path helps whoever reads the error, but the token's bytes must not reach a message
        // or a log.
        EXPECT_EQ(what.find("secret-bytes"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace velmora::test
