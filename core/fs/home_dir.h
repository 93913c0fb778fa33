#pragma once
#include <filesystem>

namespace velmora {

// The user's home directory (HOME on POSIX, USERPROFILE on Windows).
// Throws std::runtime_error when the system names none.
std::filesystem::path home_directory();

}  // namespace velmora
