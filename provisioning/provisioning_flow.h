#pragma once
#include <filesystem>
#include <optional>
#include <utility>

#include "provisioning/download_error.h"

namespace velmora {

// The one entry of provisioning.
std::pair<bool, std::optional<std::filesystem::path>> check_and_download_main_program(
    const ProgressCallback& progress_callback = nullptr);

}  // namespace velmora
