#include <gtest/gtest.h>

#include "core/text/size_text.h"

namespace {

// Rounded, never cut: 1.96 MB reads "2.0" wherever a size is shown.
TEST(MbText, OneDecimalOfMebibytesRounded) {
    EXPECT_EQ(velmora::mb_text(0), "0.0");
    EXPECT_EQ(velmora::mb_text(1024 * 1024), "1.0");
    EXPECT_EQ(velmora::mb_text(1.25 * 1024 * 1024 + 1), "1.3");
    EXPECT_EQ(velmora::mb_text(1.96 * 1024 * 1024), "2.0");
    EXPECT_EQ(velmora::mb_text(123456789), "117.7");
}

}  // namespace
