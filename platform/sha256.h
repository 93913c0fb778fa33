#pragma once
#include <filesystem>
#include <string>

namespace velmora::sha256 {

// SHA-256 of bytes, as its 32 raw bytes. Throws std::runtime_error.
std::string of(const std::string& bytes);

// SHA-256 of a file's content as 32 raw bytes, read in pieces. Throws std::runtime_error.
std::string of_file(const std::filesystem::path& file);

}  // namespace velmora::sha256
