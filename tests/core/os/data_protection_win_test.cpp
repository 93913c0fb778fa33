#include <gtest/gtest.h>

#include <stdexcept>

#include "core/os/data_protection.h"

namespace velmora::test {
namespace {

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
    EXPECT_THROW(protection::unprotect(""), std::runtime_error);
    EXPECT_THROW(protection::unprotect("not a protected blob at all"), std::runtime_error);

    // The blob ends with the signature over its encrypted data.
    std::string tampered = protection::protect("secret");
    tampered.back() ^= 0x5A;
    EXPECT_THROW(protection::unprotect(tampered), std::runtime_error);

    std::string truncated = protection::protect("secret");
    truncated.resize(truncated.size() - 8);
    EXPECT_THROW(protection::unprotect(truncated), std::runtime_error);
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
