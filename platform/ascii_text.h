#pragma once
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

}  // namespace velmora
