/*
 * Checks that write_private_file replaces a file as a whole with mode 0600, and that
 * write_file_atomically follows the umask instead. Tests change process-wide state, the umask or
 * the file size limit, for the time of the write and put it back before looking at the result.
 * Counting the folder's entries shows whether a temporary file was left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/fs/atomic_file.h"
#include "core/fs/private_file.h"
#include "file_size_limit.h"
#include "test_env.h"
#include "test_files.h"

namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using velmora::test::read_file;

// Includes the set-id and sticky bits, so an unexpected one fails the comparison too.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrivateFile, CreatesAndReplacesWithMode0600WhateverTheUmask) {
    velmora::test::TempDir dir;
    const fs::path file = dir / "token.json";
    // With a umask of 0 nothing is masked, so the 0600 below must come from the writer itself.
    const mode_t previous = ::umask(0);
    velmora::write_private_file(file, "first");
    EXPECT_EQ(read_file(file), "first");
    EXPECT_EQ(mode_of(file), 0600);

    // An earlier file readable by others is replaced by a private one.
    fs::permissions(file, fs::perms(0644));
    // The length of 7 keeps the final zero byte, which shows that contents are not cut at a
    // terminator.
    velmora::write_private_file(file, std::string("second\0", 7));
    ::umask(previous);
    EXPECT_EQ(read_file(file), std::string("second\0", 7));
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(entries(dir.path()), 1u);
}

// A private file is 0600 even where the umask would take the owner's bits; any
// other file keeps what the umask leaves of 0666.
TEST(PrivateFile, OnlyAPrivateFileIsKeptToItsOwner) {
    struct Case {
        const char* name;
        mode_t umask;
        bool private_file;
        mode_t mode;
    } const cases[] = {
        {"private, umask 077", 077, true, 0600},
        {"private, umask 0277", 0277, true, 0600},
        {"usual, umask 022", 022, false, 0644},
        {"usual, umask 0", 0, false, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the umask changes, since under 0277 the folder itself would lack the owner's
        // write permission.
        velmora::test::TempDir dir;
        const fs::path file = dir / "file";
        const mode_t previous = ::umask(c.umask);
        if (c.private_file)
            velmora::write_private_file(file, "bytes");
        else
            velmora::write_file_atomically(file, "bytes");
        ::umask(previous);
        EXPECT_EQ(read_file(file), "bytes");
        EXPECT_EQ(mode_of(file), c.mode);
    }
}

TEST(PrivateFile, AFailedWriteLeavesTheEarlierFileWhole) {
    velmora::test::TempDir dir;
    const fs::path file = dir / "token.json";
    velmora::write_private_file(file, "earlier");

    {
        // The limit lets 4 of the 1000 bytes through and ends with this block, before the checks.
        velmora::test::FileSizeLimit full_disk(4);  // the write fails part-way
        EXPECT_THAT([&] { velmora::write_private_file(file, std::string(1000, 'x')); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("无法写入文件")));
    }

    // The old text survives because the new bytes go to a temporary file first, and the count
    // shows that this file is removed after the failure.
    EXPECT_EQ(read_file(file), "earlier");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PrivateFile, AMissingFolderThrows) {
    velmora::test::TempDir dir;
    // The failure comes when the temporary file is created, and the message names the missing
    // folder.
    EXPECT_THAT([&] { velmora::write_private_file(dir / "missing" / "token.json", "x"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("无法创建临时文件 " + (dir / "missing").u8string())));
}
}  // namespace
