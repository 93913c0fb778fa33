#pragma once
#include <filesystem>
#include <string>

namespace velmora::process {

// Starts exe with no arguments in the current directory and environment,
// without waiting or keeping a handle. Throws std::runtime_error when it cannot start.
void start_detached(const std::filesystem::path& exe);

}  // namespace velmora::process
