#pragma once
// The delta package: what changed between two installations, as binary deltas
// against the old files where that is smaller than the new files.
//
//   bytes 0..7    "VMDELTA1"
//   bytes 8..15   length of the index frame (u64, little-endian)
//   bytes 16..23  length of the index once decompressed (u64, little-endian)
//   the index     one zstd frame holding a JSON object (DeltaIndex)
//   the data      every segment's bytes, in index order, back to back
//
// A file is rebuilt segment by segment. A segment is stored raw, or as a zstd
// frame that may reference one range of the old file (zstd's prefix mode), so
// a segment never needs more memory than its own size, its reference and its
// data. The limits below bound all three; a package outside them is refused.
//
// A segment may carry the sha-256 of the bytes it produces. When every segment
// of a file does, the segments are rebuilt and checked on several threads at
// once; the file's own new_sha256 stays for launchers that check the file as a
// whole (they pass over fields they do not know).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::delta {

// A package that cannot be read or used. The message says why, for the log.
class DeltaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr char kMagic[8] = {'V', 'M', 'D', 'E', 'L', 'T', 'A', '1'};
constexpr std::uint64_t kHeaderSize = 24;
constexpr std::uint64_t kMaxIndexSize = 32ull << 20;
constexpr std::uint64_t kMaxSegmentSize = 64ull << 20;
constexpr std::uint64_t kMaxReferenceSize = 96ull << 20;
// zstd's largest window for the above (segment + reference < 2^28).
constexpr int kMaxWindowLog = 28;

enum class Method { Raw, Zstd };

struct Segment {
    std::uint64_t size = 0;  // bytes of the new file it produces
    Method method = Method::Raw;
    std::uint64_t data_size = 0;   // bytes it takes in the data area
    std::uint64_t ref_offset = 0;  // the old file's range the frame references; ref_size 0: none
    std::uint64_t ref_size = 0;
    std::uint64_t data_offset = 0;  // from the start of the data area; set by parse_index
};

struct FileEntry {
    std::string path;  // relative, "/"-separated
    std::uint64_t size = 0;
    bool executable = false;
    std::string new_sha256;                 // lower-case hex
    std::optional<std::string> old_sha256;  // absent: the file is new, no segment references it
    std::vector<Segment> segments;
    // The sha-256 of what each segment produces (lower-case hex, empty where a
    // segment has none); no entries at all where no segment has one. Kept apart
    // from the segments, so that an index without them costs no more memory.
    std::vector<std::string> segment_sha256;

    // Whether every segment carries its own digest (a file of no segments: no).
    bool checked_by_segment() const;
};

struct DeltaIndex {
    std::string from_version;
    std::string to_version;
    std::vector<FileEntry> files;
    std::uint64_t data_size = 0;  // the data area's length; set by parse_index
};

// The index as JSON text, deterministic for the same index.
std::string index_json(const DeltaIndex& index);

// Reads and checks the JSON text: field types, limits, paths (relative, no
// "." or ".." parts, no "\", no control characters, no duplicates), segment
// sizes adding up to the file size, sha-256 values. Throws DeltaError.
DeltaIndex parse_index(const std::string& json_text);

// Header and compressed index, ready to be followed by the data area.
std::string encode_head(const DeltaIndex& index);

// Reads a package's head, checks that the data area is exactly as long as the
// index says, and returns the index with data_offset set. `data_start` gets
// the file offset of the data area. Throws DeltaError.
DeltaIndex read_head(const std::filesystem::path& package, std::uint64_t& data_start);

std::string method_name(Method m);

}  // namespace velmora::delta
