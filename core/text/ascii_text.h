#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// HTTP's optional white space.
inline constexpr std::string_view kSpaceAndTab = " \t";
// Space, tab and the line ends.
inline constexpr std::string_view kBlanks = " \t\r\n";
// Everything C's isspace counts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// The text without the given characters at either end.
std::string trim(std::string_view text, std::string_view blanks = kBlanks);

// A-Z turned into a-z; every other byte as it is.
std::string to_lower(std::string text);

// The number that 1 to max_digits decimal digits spell, leading zeros counted;
// absent for anything else, a sign, a blank or a value above 2^64 - 1 included.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t max_digits);

}  // namespace velmora
