#include <gtest/gtest.h>

#include <string>

#include "core/text/base64.h"

namespace {
using velmora::base64::decode;
using velmora::base64::encode;

struct Vector {
    std::string bytes;
    std::string text;
};

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodesAndDecodesBothWays) {
    EXPECT_EQ(encode(GetParam().bytes), GetParam().text);
    EXPECT_EQ(decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648AndHighBytes, Base64Vectors,
                         ::testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                           Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                           Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                           Vector{"\xff\xfe\xfd", "//79"}, Vector{"\xfb\xff", "+/8="},
                                           Vector{std::string("\0\0", 2), "AAA="}, Vector{"密码", "5a+G56CB"}));

TEST(Base64, RoundTripsEveryByteAtEveryRemainder) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 250; n <= 256; ++n) {
        const std::string bytes = all.substr(0, n);
        EXPECT_EQ(decode(encode(bytes)), bytes) << n;
    }
}

class Base64Rejects : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64Rejects, InvalidText) { EXPECT_EQ(decode(GetParam()), std::nullopt) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Strict, Base64Rejects,
                         ::testing::Values("Zg", "Zg=", "Zm9vY", "Zm9v\n", "Zm 9v", " Zm9v", "Zm-v", "Zm_v",
                                           "Zg==Zg==", "=Zg=", "Z===", "====", "Zh==", "Zm9=", "Zg=a", "secret",
                                           "hunter2", "p@ss"));
}  // namespace
