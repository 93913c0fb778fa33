#pragma once
#include <optional>
#include <string>

namespace velmora::hex {

// Lower-case hexadecimal of raw bytes.
std::string encode(const std::string& bytes);

// Even length and hex digits of either case only; anything else gives nullopt.
std::optional<std::string> decode(const std::string& text);

}  // namespace velmora::hex
