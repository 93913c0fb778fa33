#pragma once
// How an interrupted install or patch is recognised.
//
// Before the first file of an installation is removed, replaced or written,
// the marker file is put into the installation directory (and flushed to the
// disk); it is taken away only after the last member and "version.txt" are on
// the disk. An installation that holds the marker is unfinished, whatever else
// it holds: it is never started or patched, and provisioning reinstalls it in
// full (resuming a package file that is still there).

#include <filesystem>
#include <string>

namespace velmora {

// The marker's name inside the installation directory.
inline constexpr const char* kUnfinishedMarkerName = "install.incomplete";

std::filesystem::path unfinished_marker(const std::filesystem::path& install_path);

// Whether anything lies at the marker's path.
bool is_unfinished(const std::filesystem::path& install_path);

// Puts the marker in place (durably) before the installation is touched; the
// text names the version being written, for people. Throws std::runtime_error.
void mark_unfinished(const std::filesystem::path& install_path, const std::string& version);

// Flushes the installation to the disk and then removes the marker. Throws
// std::runtime_error; the marker then stays.
void mark_finished(const std::filesystem::path& install_path);

}  // namespace velmora
