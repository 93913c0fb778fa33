#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/zip/zip_archive.h"

namespace velmora::zip {

// Extracts every member under dest by the member-name rule below; members are
// streamed to disk. The tree written is the one archive order gives; large
// archives are inflated on several threads (default_extraction_threads) when
// no two member names collide. Folder members get their permission bits (the
// owner's always kept) once their content is written.
// Before anything is written the listing must pass (check_listing: no links,
// no unsupported method or encryption, no names the file system cannot hold,
// no clashing names, no overlapping data) and the members' declared sizes must
// fit in the free space of dest's volume (with a margin); no member is written
// past its declared size. An archive without members writes nothing.
// Throws ZipError on a refused, damaged or unreadable archive, too little space or a failed write.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 Writeback writeback = Writeback::Lazy);

// The same with at most max_threads threads; 1 extracts in archive order on the calling thread.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest, unsigned max_threads,
                 Writeback writeback = Writeback::Lazy);

// Inflates every file member and checks its CRC and length, writing nothing
// (on up to max_threads threads, default_extraction_threads by default), so
// that an archive can be known to extract before anything is given up for it.
// Throws ZipError for the first damaged member in archive order.
void prove_all(const Archive& archive, const std::vector<Member>& members);
void prove_all(const Archive& archive, const std::vector<Member>& members, unsigned max_threads);

// The CPUs this process may run on, capped: more threads mostly wait on the disk.
unsigned default_extraction_threads();

// Throws ZipError (Kind::NoSpace) when the files' declared sizes and a margin
// exceed the free space of dest's volume and the `freed` bytes that a removal
// will give back before the extraction.
void check_free_space(const std::vector<Member>& members, const std::filesystem::path& dest, std::uint64_t freed = 0);

}  // namespace velmora::zip
