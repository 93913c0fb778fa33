/*
 * Maps a large file and an empty one, compares what the views show, then replaces the mapped file
 * and tries a missing one.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/mapped_file.h"
#include "support.h"

namespace velmora::test {
namespace {

// The delta engine reads old files this way; once the view is gone the file can be replaced.
TEST(MappedFileTest, MapsTheBytesAndLetsTheFileBeReplacedAfterwards) {
    ScratchDir dir("映射");
    const std::filesystem::path file = dir.path() / "数据.pak", empty = dir.path() / "empty", next = dir.path() / "next";
    std::string bytes(300000, '\0');
    // Multiplying by 7 gives a pattern that repeats every 256 bytes and takes every byte value,
    // zeros included.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(empty, std::ios::binary).flush();
    std::ofstream(next, std::ios::binary) << "new";
    {
        MappedFile mapped(file);
        ASSERT_EQ(mapped.size(), bytes.size());
        EXPECT_EQ(std::string(mapped.data(), mapped.size()), bytes);
        // Windows cannot map a file of length zero, so an empty file gives a null pointer and size
        // 0 instead of an error.
        MappedFile nothing(empty);
        EXPECT_EQ(nothing.size(), 0u);
        EXPECT_EQ(nothing.data(), nullptr);
    }
    // Both views ended with the block above; Windows refuses to replace a file that is still
    // mapped.
    std::filesystem::rename(next, file);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_THROW(MappedFile(dir.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace velmora::test
