#pragma once
#include <filesystem>
#include <string>

#include "provisioning/download_error.h"

namespace velmora {

// Incremental update and integrity check.
bool try_incremental_update(const std::filesystem::path& install_path, const std::string& local_version,
                            const std::string& server_version, const ProgressCallback& progress_callback = nullptr);
bool check_installation_integrity(const std::filesystem::path& install_path, const std::string& version);

// Removes the patch and delta files ("patch-{from}-to-{to}.zip",
// "delta-{from}-to-{to}.vdelta") that earlier runs left beside the
// installation: stopped, refused or superseded, none of them is of use, and
// each may be as large as the disk. Links and folders of such names stay.
void remove_leftover_patch_files(const std::filesystem::path& install_path);

}  // namespace velmora
