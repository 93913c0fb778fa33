#pragma once
// ZIP archives written byte by byte, for what the usual writers never produce:
// Zip64 records, old name encodings, other methods, links, members that share
// their bytes, data before the archive, and records that lie.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct RawMember {
    std::string name;  // the stored bytes
    std::string data;  // uncompressed; stored as it is unless method is 8
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::string central_extra = {};
    std::optional<std::uint32_t> crc = {};            // a lie about the CRC
    std::optional<std::uint64_t> declared_size = {};  // a lie about the uncompressed size
    std::optional<std::uint64_t> compressed_size = {};
    std::optional<std::uint64_t> local_header = {};  // where the directory says the local header is
    std::uint32_t unix_mode = 0100644;               // st_mode, type bits included
    bool directory_only = false;                     // no local record of its own is written
};

struct RawOptions {
    bool zip64 = false;           // every size and offset goes through the Zip64 records
    std::string prefix = {};      // bytes before the archive (a stub)
    bool adjust_offsets = false;  // whether the offsets count the prefix
};

// The archive's bytes.
std::string raw_zip(const std::vector<RawMember>& members, const RawOptions& options = {});

// The local header and data of one member, as raw_zip writes them.
std::string raw_local_record(const RawMember& member);

// Data deflated as a member's is (raw, no zlib header).
std::string raw_deflate(const std::string& data);

std::uint32_t crc_of(const std::string& data);

// An Info-ZIP Unicode path field naming the raw name `for_name` as `unicode`.
std::string unicode_path(const std::string& for_name, const std::string& unicode);

}  // namespace velmora::test
