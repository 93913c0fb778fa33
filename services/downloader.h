#pragma once
// Provisioning: where the main program lives, which version it has, and how it
// is installed, patched and kept current. Runs on the worker thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "services/download_error.h"

namespace velmora {

struct VersionVerdict {
    bool needs_update = false;
    std::string local_version = "未知";
    std::string server_version = "未知";
};

// Version check and installation layout.
std::filesystem::path get_main_program_path();
VersionVerdict check_main_program_version(const std::filesystem::path& main_exe);
int _compare_versions(const std::string& version1, const std::string& version2);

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

// Incremental update and integrity check.
bool try_incremental_update(const std::filesystem::path& install_path, const std::string& local_version,
                            const std::string& server_version, const ProgressCallback& progress_callback = nullptr);
bool check_installation_integrity(const std::filesystem::path& install_path, const std::string& version);

// The one entry of provisioning.
std::pair<bool, std::optional<std::filesystem::path>> check_and_download_main_program(
    const ProgressCallback& progress_callback = nullptr);

}  // namespace velmora
