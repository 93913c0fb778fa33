#pragma once
// The fallback's removal of an installation that the registry names.

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// Why `dir` must not be removed: it is a filesystem root, the user's home
// directory or a folder above it (also through symbolic links), or the home
// directory cannot be determined. Absent when the removal may go ahead.
// Throws std::filesystem::filesystem_error when the path cannot be resolved.
std::optional<std::string> removal_refusal(const std::filesystem::path& dir);

// Removes `dir` with everything in it, never following a symbolic link out of
// it. Throws std::runtime_error with removal_refusal's reason, or the file
// system's failure.
void remove_installation(const std::filesystem::path& dir);

}  // namespace velmora
