/*
 * Checks that parse_decimal accepts digits alone, up to a count given by the caller, and returns
 * nullopt for signs, blanks, other notation or overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "core/text/ascii_text.h"

namespace {

// Any 19-digit number fits in 64 bits, so overflow first matters at 20 digits, where
// 18446744073709551615 passes and the next number does not.
TEST(Decimal, DigitsWithinTheLimitAndNothingElse) {
    struct Case {
        const char* text;
        std::size_t max_digits;
        std::optional<std::uint64_t> value;
    } const cases[] = {
        {"0", 18, 0},
        {"0042", 18, 42},
        {"999999999999999999", 18, 999999999999999999ull},
        {"1000000000000000000", 18, std::nullopt},  // one digit over the limit
        {"9999999999999999999", 19, 9999999999999999999ull},
        {"18446744073709551615", 20, 18446744073709551615ull},
        {"18446744073709551616", 20, std::nullopt},  // one above 2^64 - 1
        {"99999999999999999999", 20, std::nullopt},
        {"000000000000000000001", 21, 1},
        {"", 18, std::nullopt},
        {"-1", 18, std::nullopt},
        {"+1", 18, std::nullopt},
        {" 1", 18, std::nullopt},
        {"1 ", 18, std::nullopt},
        {"1e3", 18, std::nullopt},
        {"0x10", 18, std::nullopt},
    };
    // The quotes in the message make an empty or blank-edged input visible.
    for (const Case& c : cases)
        EXPECT_EQ(velmora::parse_decimal(c.text, c.max_digits), c.value) << '"' << c.text << '"';
}

}  // namespace
