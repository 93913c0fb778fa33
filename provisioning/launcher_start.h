#pragma once
// The installed launcher's hand-over to the version it keeps beside itself.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::launcher {

// Starts the version choose_version picks with the same arguments and waits
// for it. When it ends with kRestartStatus (it has unpacked a newer one), or
// without having confirmed its start, the choice is made again, so a version
// that fails its starts gives way to the one before it in the same run.
// Returns the status of the version that ran; absent when the installed
// launcher is to run itself (no version beside it, or a failure, told in one
// diagnostic line).
std::optional<int> hand_over(const std::filesystem::path& root, const std::string& installed_version,
                             const std::vector<std::string>& arguments);

}  // namespace velmora::launcher
