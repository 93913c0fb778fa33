#pragma once
#include <optional>
#include <string>

namespace velmora::base64 {

// Standard alphabet with "+" and "/", padded with "=".
std::string encode(const std::string& bytes);

// Strict: the length is a multiple of four, only the alphabet, padding only at
// the end and no stray bits in the last group. Anything else gives nullopt.
std::optional<std::string> decode(const std::string& text);

}  // namespace velmora::base64
