/*
 * Checks the reserve added to a byte count, the free space query for folders still to be made, and
 * the refusal text. fitting is tested as the inverse of with_margin: it must give the largest size
 * that still fits with its margin.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/fs/free_space.h"
#include "test_env.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The margin: a sixteenth and 4 MiB beside the bytes, never past the largest value.
TEST(FreeSpace, TheMarginRule) {
    EXPECT_EQ(velmora::with_margin(0), 4 * kMiB);
    // 160 MiB plus a sixteenth (10 MiB) plus 4 MiB gives 174 MiB.
    EXPECT_EQ(velmora::with_margin(160 * kMiB), 174 * kMiB);
    // The sum would overflow, so the result stays at the largest value.
    EXPECT_EQ(velmora::with_margin(UINT64_MAX - 1), UINT64_MAX);
    for (const std::uint64_t available :
         {std::uint64_t{0}, 4 * kMiB, 4 * kMiB + 1, 21 * kMiB, 1000 * kMiB + 17, std::uint64_t{1} << 50, UINT64_MAX}) {
        const std::uint64_t most = velmora::fitting(available);
        // A result of 0 also covers space below 4 MiB, where not even an empty file's margin fits.
        if (most > 0) {
            EXPECT_LE(velmora::with_margin(most), available) << available;
        }
        // Skips the cases where adding one would wrap, or where nothing can exceed the space
        // available.
        if (most < UINT64_MAX && available < UINT64_MAX) {
            EXPECT_GT(velmora::with_margin(most + 1), available) << available;
        }
    }
}

TEST(FreeSpace, AFolderThatDoesNotExistYetIsMeasuredOnItsVolume) {
    velmora::test::TempDir temp;
    const auto here = velmora::available_space(temp.path());
    ASSERT_TRUE(here.has_value());
    const auto below = velmora::available_space(temp / "not" / "yet");
    ASSERT_TRUE(below.has_value());
    EXPECT_GT(*below, 0u);
}

TEST(FreeSpace, TheRefusalNamesBothSizesAndThePath) {
    EXPECT_EQ(velmora::no_space_text("下载", 3 * kMiB, "/data", kMiB / 2),
              "磁盘空间不足: 下载需要 3.0 MB，/data 所在的磁盘只有 0.5 MB 可用");
}

}  // namespace
