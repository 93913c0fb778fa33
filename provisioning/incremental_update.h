#pragma once
#include <filesystem>
#include <string>

#include "provisioning/download_error.h"

namespace velmora {

// Incremental update and integrity check.
bool try_incremental_update(const std::filesystem::path& install_path, const std::string& local_version,
                            const std::string& server_version, const ProgressCallback& progress_callback = nullptr);
bool check_installation_integrity(const std::filesystem::path& install_path, const std::string& version);

}  // namespace velmora
