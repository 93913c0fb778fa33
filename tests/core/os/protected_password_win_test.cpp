#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/os/data_protection.h"
#include "core/text/base64.h"

namespace velmora::test {
namespace {

// How a blob the system does not open fails: the system's text, ending in its error number.
auto refused_by_the_system() {
    return ::testing::ThrowsMessage<std::runtime_error>(::testing::ContainsRegex("\\d+\\)?$"));
}

// The token file keeps a remembered password as Base64 of its protected bytes.
TEST(ProtectedPasswordTest, Base64FormRoundTrips) {
    const std::string password = "维尔莫拉-Pa55!";
    const std::string stored = base64::encode(protection::protect(password));
    EXPECT_EQ(stored.size() % 4, 0u);
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const auto bytes = base64::decode(stored);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(protection::unprotect(*bytes), password);
}

// The older form, Base64 of the bare password, decodes but does not unprotect.
TEST(ProtectedPasswordTest, OlderUnprotectedFormDoesNotUnprotect) {
    const auto bytes = base64::decode(base64::encode("维尔莫拉-Pa55!"));
    ASSERT_TRUE(bytes);
    EXPECT_THAT([&] { protection::unprotect(*bytes); }, refused_by_the_system());
}

}  // namespace
}  // namespace velmora::test
