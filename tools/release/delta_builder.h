#pragma once
// Delta packages (provisioning/delta/delta_package.h) between two installation trees.
//
// A changed file of up to kWholeFileLimit bytes, whose old copy fits a
// reference, is one segment that references the whole old file. A larger file
// is cut into segments of kSegmentSize; each references the window of the old
// file where most of its content is found. Both files are cut into chunks at
// content-defined boundaries, so a chunk is found again after an insertion
// has shifted everything behind it; the reference is the window of at most
// kReferenceSize old bytes that holds the most of the segment's chunks, with a
// margin of kReferenceMargin on each side (where no chunk is found again, the
// old bytes at the same place).
// Memory thus stays bounded by a few segments, however large the file.
//
// Each segment is written the smallest way of three: a zstd frame against its
// reference, a zstd frame of its own, or its raw bytes, with the sha-256 of
// the bytes it produces. The output depends on the trees only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/release/release_tool.h"

namespace velmora::release {

constexpr std::uint64_t kWholeFileLimit = 64ull << 20;
constexpr std::uint64_t kSegmentSize = 32ull << 20;
constexpr std::uint64_t kReferenceSize = 48ull << 20;
constexpr std::uint64_t kReferenceMargin = 1ull << 20;

struct SegmentPlan {
    std::uint64_t offset = 0, size = 0;          // in the new file
    std::uint64_t ref_offset = 0, ref_size = 0;  // in the old file; ref_size 0: no reference
};

// How new_file is cut and which part of old_file each segment references
// (old_file may be empty: a file that is new).
std::vector<SegmentPlan> plan_segments(const std::filesystem::path& old_file, const std::filesystem::path& new_file);

// "delta-{from}-to-{to}.vdelta" in releases_dir, for the same files as
// make_patch_package. Identical trees are an InputError.
PackageResult make_delta_package(const std::filesystem::path& old_tree, const std::filesystem::path& new_tree,
                                 const std::string& from, const std::string& to,
                                 const std::filesystem::path& releases_dir);

}  // namespace velmora::release
