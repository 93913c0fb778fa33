#pragma once
// How releases are named in a releases folder; shared by the service and the release tool.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velmora::release {

// A dotted decimal version such as "1.0.0": digits and single dots only.
bool is_release_version(const std::string& text);

// Numeric, part by part, missing parts counting as 0: 1 when a is higher, -1 when lower, else 0.
// Both must be release versions.
int compare_release_versions(const std::string& a, const std::string& b);

std::string full_package_name(const std::string& version);                       // "Velmora-{v}.zip"
std::string patch_package_name(const std::string& from, const std::string& to);  // "patch-{f}-to-{t}.zip"
std::string delta_package_name(const std::string& from, const std::string& to);  // "delta-{f}-to-{t}.vdelta"

// The version a file name stands for, when it is a full package's name.
std::optional<std::string> parse_full_package_name(const std::string& file_name);
// The (from, to) pair a file name stands for, when it is a patch package's name.
std::optional<std::pair<std::string, std::string>> parse_patch_package_name(const std::string& file_name);
// The same for a delta package's name.
std::optional<std::pair<std::string, std::string>> parse_delta_package_name(const std::string& file_name);

// The launcher's own package for a platform ("win64" or "linux"):
// "velmora-launcher-{version}-{platform}.zip".
bool is_launcher_platform(const std::string& text);
std::string launcher_package_name(const std::string& version, const std::string& platform);
// The (version, platform) a file name stands for, when it is a launcher package's name.
std::optional<std::pair<std::string, std::string>> parse_launcher_package_name(const std::string& file_name);
// The path at which the service serves a launcher package.
std::string launcher_path(const std::string& file_name);  // "/api/launcher/{name}"

// The path at which the service serves a patch package.
std::string patch_path(const std::string& file_name);  // "/api/version/patch/{name}"

// The signed release document in a releases folder, served verbatim in place of the manifest.
inline constexpr const char* kSignedReleaseName = "release.signed.json";
// The timestamp of that document, signed by the timestamp role and served with it.
inline constexpr const char* kTimestampName = "timestamp.signed.json";
// A signed rotation to root version n: "root-{n}.json".
std::string rotation_file_name(std::uint64_t version);
std::optional<std::uint64_t> parse_rotation_file_name(const std::string& file_name);

}  // namespace velmora::release
