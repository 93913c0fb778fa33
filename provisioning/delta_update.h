#pragma once
// The delta form of a patch: a patch record may name a delta package
// ("delta": {"url", "size", "sha256"}) that rebuilds the same files from the
// installed ones. The incremental update tries it first and, on any failure,
// goes on with the plain patch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "provisioning/download_error.h"

namespace velmora::provisioning {

struct DeltaRecord {
    std::string url;  // as the record gives it; the caller puts it on the origin
    std::uint64_t size = 0;
    std::string sha256;  // 32 raw bytes
};

// The record's "delta" when it has one that can be used: a text url, a whole
// size above 0, a sha-256 in hex. Anything else counts as no delta.
std::optional<DeltaRecord> delta_record(const nlohmann::json& patch_record);

// "delta-{from}-to-{to}.vdelta" beside the patch file.
std::filesystem::path delta_file_path(const std::filesystem::path& patch_file, const std::string& from,
                                      const std::string& to);

// Downloads the package to `file` (resuming a part already there, never past
// the record's size), checks its sha-256, rebuilds the changed files and moves
// them into place. Reports as a patch download does (5, the chunks, 75).
// Answers the count of files rebuilt; throws std::runtime_error on any failure
// (the caller falls back to the plain patch), and lets a cancellation pass.
// The package file is removed when the attempt ends, unless by a cancellation;
// a package that would not fit the free space is not downloaded at all.
// before_commit runs once every file is rebuilt, before the first one moves.
std::size_t apply_delta_update(const std::string& url, const DeltaRecord& record, const std::filesystem::path& file,
                               const std::filesystem::path& install_path, const ProgressCallback& progress_callback,
                               const std::function<void()>& before_commit = nullptr);

}  // namespace velmora::provisioning
