#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/fs/mapped_file.h"
#include "windows_support.h"

namespace velmora::test {
namespace {
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The delta engine reads old files this way; once the view is gone the file can be replaced.
TEST(MappedFileTest, MapsTheBytesAndLetsTheFileBeReplacedAfterwards) {
    ScratchDir dir("映射");
    const std::filesystem::path file = dir.path() / "数据.pak", empty = dir.path() / "empty",
                                next = dir.path() / "next";
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary) << bytes;
    std::ofstream(empty, std::ios::binary).flush();
    std::ofstream(next, std::ios::binary) << "new";
    {
        MappedFile whole(file, 0, UINT64_MAX);
        ASSERT_EQ(whole.size(), bytes.size());
        EXPECT_EQ(std::string(whole.data(), whole.size()), bytes);
        // A part that starts off the mapping granularity and runs past the end.
        MappedFile part(file, 70000, 1000000);
        ASSERT_EQ(part.size(), bytes.size() - 70000);
        EXPECT_EQ(std::string(part.data(), part.size()), bytes.substr(70000));
        EXPECT_EQ(MappedFile(file, bytes.size(), 10).size(), 0u);
        EXPECT_EQ(MappedFile(empty, 0, 10).size(), 0u);
    }
    std::filesystem::rename(next, file);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_THAT([&] { MappedFile(dir.path() / "missing", 0, 1); },
                ThrowsMessage<std::runtime_error>(HasSubstr("cannot open " + (dir.path() / "missing").u8string())));
}

}  // namespace
}  // namespace velmora::test
