#pragma once
// The releases folder as the service sees it: packages are found by listing the
// folder, never by joining request text to a path.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::service {

struct ReleaseFile {
    std::string name;            // the file's name in the folder
    std::filesystem::path path;  // taken from the folder's listing
    std::uint64_t size = 0;
};

struct FullRelease {
    std::string version;
    ReleaseFile file;
};

struct PatchRelease {
    std::string from_version;
    std::string to_version;
    ReleaseFile file;
};

struct LauncherRelease {
    std::string version;
    std::string platform;
    ReleaseFile file;
};

struct ReleaseListing {
    std::vector<FullRelease> full;           // oldest version first
    std::vector<PatchRelease> patches;       // by from_version, then to_version
    std::vector<PatchRelease> deltas;        // the same patches as binary deltas, where published
    std::vector<LauncherRelease> launchers;  // by platform, oldest version first
};

// A SHA-256 digest as its 32 raw bytes.
using Sha256 = std::string;

class ReleaseFolder {
public:
    explicit ReleaseFolder(std::filesystem::path dir);

    // Regular files named like packages; anything else in the folder is ignored.
    ReleaseListing list() const;
    std::optional<ReleaseFile> find_full(const std::string& version) const;
    // A patch or delta package by its file name.
    std::optional<ReleaseFile> find_patch(const std::string& file_name) const;

    // A launcher package by its file name.
    std::optional<ReleaseFile> find_launcher(const std::string& file_name) const;

    // Cached while the file's size and modification time stay the same.
    Sha256 digest(const ReleaseFile& file) const;

    // The version manifest; absent when the folder holds no full package. A
    // patch record carries its delta package when one is smaller than the patch.
    std::optional<nlohmann::json> manifest() const;

    static std::string patch_url(const std::string& file_name);

    // The signed release document, when the folder holds one: the bytes that
    // were signed and the value of the "Velmora-Signatures" header, and its
    // timestamp when the folder holds one too (the "Velmora-Timestamp" and
    // "Velmora-Timestamp-Signatures" headers). Throws std::runtime_error when
    // either is there but cannot be read.
    struct SignedRelease {
        std::string bytes;
        std::string signatures;
        std::optional<std::string> timestamp;  // base64 of its bytes
        std::string timestamp_signatures;
    };
    std::optional<SignedRelease> signed_release() const;

    // {"roots": [...]}: the signed root rotations of the folder, lowest version first.
    nlohmann::json rotations() const;
    // The signed rotation to root `version`, when the folder holds it.
    std::optional<nlohmann::json> rotation(std::uint64_t version) const;

private:
    struct CachedDigest {
        std::uint64_t size = 0;
        std::filesystem::file_time_type mtime;
        Sha256 digest{};
    };
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, CachedDigest> digests_;
};

}  // namespace velmora::service
