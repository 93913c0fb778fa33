/*
 * Checks hex encoding to lower case and strict decoding, where bad input gives nullopt.
 */
#include "core/text/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(velmora::hex::encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
    EXPECT_EQ(velmora::hex::decode("007F80ff"), std::string("\x00\x7f\x80\xff", 4));
    EXPECT_EQ(velmora::hex::decode(""), "");
}

TEST(Hex, RejectsOddLengthAndOtherCharacters) {
    // 0x00 and +1 have even length, so only their characters can fail them.
    for (const char* text : {"abc", "0g", " 00", "0x00", "+1"})
        EXPECT_EQ(velmora::hex::decode(text), std::nullopt) << text;
}

}  // namespace
