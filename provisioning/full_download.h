#pragma once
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

// download_main_program for an installation that is replaced: remove_old runs
// once the package is on disk and verified, just before its first member is
// written, and must leave the package file it is given in place. So a failed
// download leaves the old installation as it was.
using RemoveOld = std::function<void(const std::filesystem::path& package)>;
std::pair<bool, std::filesystem::path> install_main_program(const std::filesystem::path& target_dir,
                                                            const ProgressCallback& progress_callback,
                                                            const std::optional<std::string>& version,
                                                            const RemoveOld& remove_old);

}  // namespace velmora
