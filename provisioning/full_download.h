#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "provisioning/download_error.h"

namespace velmora {

// Full package download and install. Returns (true, path of Velmora.exe) or throws.
std::pair<bool, std::filesystem::path> download_main_program(const std::filesystem::path& target_dir,
                                                             const ProgressCallback& progress_callback = nullptr,
                                                             const std::optional<std::string>& version = std::nullopt);

// What install_main_program needs of an installation that it replaces.
struct Replacement {
    // The bytes that `remove` will free; it leaves the package file it is given.
    std::function<std::uint64_t(const std::filesystem::path& package)> freed;
    // Removes the old installation but the package file it is given (and the marker).
    std::function<void(const std::filesystem::path& package)> remove;
};

// download_main_program for an installation that is replaced. The old one
// stays as it was until the package is on disk, verified, listed, found to
// fit the space the removal leaves, and every member has been inflated and
// checked; only then is it removed, just before the first member is written.
std::pair<bool, std::filesystem::path> install_main_program(const std::filesystem::path& target_dir,
                                                            const ProgressCallback& progress_callback,
                                                            const std::optional<std::string>& version,
                                                            const Replacement* replacing);

}  // namespace velmora
