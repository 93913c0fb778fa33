#pragma once
// The launcher's own versions in its installation folder. The installed
// launcher, "velmora-launcher(.exe)" at the top, is never changed by an update
// and starts first: it hands the start over to the newest good version it
// keeps beside itself, each complete in a folder "app-{version}" of its own, and
// runs itself when there is none. So no file in use is ever written, and a kill
// at any moment leaves a complete version to start:
//
//   app-{version}.staging/  a version being unpacked; never started, removed when found
//   app-{version}/          a complete version, renamed from its staging folder
//   launcher-versions.json  which version is current, which one is on trial
//                           and how often it started, which ones failed
//   launcher-versions.lock  held while the versions or their state change
//
// A new version is on trial until it confirms a healthy start (its window is
// shown); the version before it is kept until then. A version on trial that
// has started kMaxTrialStarts times without confirming is marked bad, never
// tried again, and the current version (or the installed one) starts instead.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioning/installation_lock.h"

namespace velmora::launcher {

// The platform's name in launcher records, and its launcher's file name.
const char* platform_name();    // "win64" or "linux"
const char* executable_name();  // "velmora-launcher.exe" or "velmora-launcher"

// Digits and single dots, as launcher versions are published: nothing else
// names a version folder.
bool is_dotted_decimal(const std::string& text);

inline constexpr int kMaxTrialStarts = 2;
// A version that has unpacked a newer one ends with this status so that the
// installed launcher, which waits for it, chooses again.
inline constexpr int kRestartStatus = 75;

// Where a running launcher lies: the installation folder, and the version
// when it runs from one of the version folders (absent for the installed one).
struct Placement {
    std::filesystem::path root;
    std::optional<std::string> version;
};
// A folder "app-{version}" whose parent holds the installed launcher is a
// version folder; any other folder is an installation of its own.
Placement placement_of(const std::filesystem::path& executable_dir);

std::filesystem::path version_dir(const std::filesystem::path& root, const std::string& version);
std::filesystem::path staging_dir(const std::filesystem::path& root, const std::string& version);

struct VersionState {
    std::optional<std::string> current;  // confirmed
    std::optional<std::string> trial;    // unpacked, not yet confirmed
    int trial_starts = 0;
    std::vector<std::string> bad;
    bool is_bad(const std::string& version) const;
};

// The lock of the installation's versions ("launcher-versions.lock" in it),
// held while they or the state file change: another launcher waits for it
// (installation_lock.h).
HeldLock lock_versions(const std::filesystem::path& root);

// A missing or damaged state file reads as the empty state: the installed launcher runs.
VersionState read_state(const std::filesystem::path& root);
// Replaced atomically. Throws std::runtime_error.
void write_state(const std::filesystem::path& root, const VersionState& state);

// Whether the version's folder holds its launcher.
bool is_complete(const std::filesystem::path& root, const std::string& version);

// The version the installed launcher (of installed_version) starts now: the
// version on trial, its start counted first, while it has starts left; else
// the current one; absent for the installed launcher itself, also when it is
// as new as they are (an installer put a newer one in place). A trial that has
// used up its starts is marked bad here and its folder removed. Throws
// std::runtime_error when the state cannot be written (the caller then runs
// the installed launcher).
std::optional<std::string> choose_version(const std::filesystem::path& root, const std::string& installed_version);

// The version on trial becomes current (a version that is current already
// stays so); then every other version folder, staging folder and package is
// removed. A version that is neither changes nothing. Never throws: a failure
// is told in a diagnostic line.
void confirm_version(const std::filesystem::path& root, const std::string& version);

// Puts an unpacked version on trial, with no starts yet.
void put_on_trial(const std::filesystem::path& root, const std::string& version);

}  // namespace velmora::launcher
