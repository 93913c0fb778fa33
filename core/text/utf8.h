#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// The file's whole content when it exists, can be read and is valid UTF-8.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace velmora::utf8
