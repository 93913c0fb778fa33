#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/os/data_protection.h"

namespace velmora::test {
namespace {

// How a blob the system does not open fails: the system's text, ending in its error number.
auto refused_by_the_system() {
    return ::testing::ThrowsMessage<std::runtime_error>(::testing::ContainsRegex("\\d+\\)?$"));
}

TEST(DataProtectionTest, RoundTripKeepsBytesAndHidesThem) {
    using namespace std::string_literals;
    const std::string plain = "密码 p@ss\xF0\x9F\x94\x91 with\0nul"s;
    const std::string blob = protection::protect(plain);
    EXPECT_EQ(blob.find("p@ss"), std::string::npos);
    EXPECT_GT(blob.size(), plain.size());
    EXPECT_EQ(protection::unprotect(blob), plain);
    // Each protection is salted: the same text gives another blob that unprotects alike.
    EXPECT_EQ(protection::unprotect(protection::protect(plain)), plain);
}

TEST(DataProtectionTest, BlobsThatDoNotUnprotectThrow) {
    EXPECT_THAT([] { protection::unprotect(""); }, refused_by_the_system());
    EXPECT_THAT([] { protection::unprotect("not a protected blob at all"); }, refused_by_the_system());

    // The blob ends with the signature over its encrypted data.
    std::string tampered = protection::protect("secret");
    tampered.back() ^= 0x5A;
    EXPECT_THAT([&] { protection::unprotect(tampered); }, refused_by_the_system());

    std::string truncated = protection::protect("secret");
    truncated.resize(truncated.size() - 8);
    EXPECT_THAT([&] { protection::unprotect(truncated); }, refused_by_the_system());
}

TEST(DataProtectionTest, FailureCarriesTheSystemMessage) {
    try {
        protection::unprotect("garbage");
        FAIL() << "unprotect accepted garbage";
    } catch (const std::runtime_error& e) {
        EXPECT_STRNE(e.what(), "");
    }
}

}  // namespace
}  // namespace velmora::test
