/*
 * Pins down Base64 encoding with standard padding and a strict decoder. Known pairs are checked in
 * both directions, a longer run covers the byte values and group remainders, and the last table
 * lists texts that must decode to nullopt rather than to a best guess.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text/base64.h"

namespace {
using velmora::base64::decode;
using velmora::base64::encode;

struct Vector {
    const char* name;
    std::string bytes;
    std::string text;
};

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodesAndDecodesBothWays) {
    EXPECT_EQ(encode(GetParam().bytes), GetParam().text);
    EXPECT_EQ(decode(GetParam().text), GetParam().bytes);
}

// The byte f is 01100110: 011001 is 25, Z, and the remaining 10 filled with zeros is 100000, 32,
// g, so Zg== with two padding signs. The bytes fb ff give 62, 63 and 60, hence +/8=.
INSTANTIATE_TEST_SUITE_P(Rfc4648AndHighBytes, Base64Vectors,
                         ::testing::Values(Vector{"empty", "", ""}, Vector{"f", "f", "Zg=="},
                                           Vector{"fo", "fo", "Zm8="}, Vector{"foo", "foo", "Zm9v"},
                                           Vector{"foob", "foob", "Zm9vYg=="}, Vector{"fooba", "fooba", "Zm9vYmE="},
                                           Vector{"foobar", "foobar", "Zm9vYmFy"},
                                           Vector{"high_bytes_give_slashes", "\xff\xfe\xfd", "//79"},
                                           Vector{"high_bytes_give_plus", "\xfb\xff", "+/8="},
                                           Vector{"nul_bytes", std::string("\0\0", 2), "AAA="},
                                           Vector{"chinese", "密码", "5a+G56CB"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, RoundTripsEveryByteAtEveryRemainder) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 250 to 256 leave 1, 2, 0, 1, 2, 0 and 1 bytes after the groups of three; only the
    // last length includes byte 0xFF.
    for (std::size_t n = 250; n <= 256; ++n) {
        const std::string bytes = all.substr(0, n);
        EXPECT_EQ(decode(encode(bytes)), bytes) << n;
    }
}

struct Rejected {
    const char* name;
    const char* text;
};

class Base64Rejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(Base64Rejects, InvalidText) { EXPECT_EQ(decode(GetParam().text), std::nullopt) << GetParam().text; }

// For the stray bits, h is 33, 100001, whose low four bits must be zero before two padding signs,
// as in g, 100000; 9 is 61, 111101, whose low two must be zero before one, as in 8, 111100. The
// texts secret and hunter2 fail on their lengths, 6 and 7; p@ss has a valid length but a character
// outside the alphabet.
INSTANTIATE_TEST_SUITE_P(Strict, Base64Rejects,
                         ::testing::Values(Rejected{"no_padding", "Zg"}, Rejected{"short_padding", "Zg="},
                                           Rejected{"length_past_a_block", "Zm9vY"},
                                           Rejected{"trailing_newline", "Zm9v\n"}, Rejected{"inner_blank", "Zm 9v"},
                                           Rejected{"leading_blank", " Zm9v"}, Rejected{"url_safe_minus", "Zm-v"},
                                           Rejected{"url_safe_underscore", "Zm_v"},
                                           Rejected{"padding_inside", "Zg==Zg=="}, Rejected{"leading_padding", "=Zg="},
                                           Rejected{"three_padding", "Z==="}, Rejected{"only_padding", "===="},
                                           Rejected{"stray_bits_before_two_padding", "Zh=="},
                                           Rejected{"stray_bits_before_one_padding", "Zm9="},
                                           Rejected{"data_after_padding", "Zg=a"}, Rejected{"plain_password", "secret"},
                                           Rejected{"plain_password_with_digit", "hunter2"},
                                           Rejected{"plain_password_with_at_sign", "p@ss"}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
