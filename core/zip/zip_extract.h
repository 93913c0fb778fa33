#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/zip/zip_archive.h"

namespace velmora::zip {

// Extracts every member under dest by the member-name rule below; members are
// streamed to disk. Symbolic-link members write nothing. The tree written is the
// one archive order gives; large archives are inflated on several threads
// (default_extraction_threads) when no two member names collide.
// Before anything is written, the members' declared sizes must fit in the free
// space of dest's volume (with a margin); no member is written past its
// declared size. An archive without members writes nothing.
// Throws ZipError on a damaged or unreadable archive, too little space or a failed write.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 Writeback writeback = Writeback::Lazy);

// The same with at most max_threads threads; 1 extracts in archive order on the calling thread.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest, unsigned max_threads,
                 Writeback writeback = Writeback::Lazy);

// The CPUs this process may run on, capped: more threads mostly wait on the disk.
unsigned default_extraction_threads();

// Throws ZipError (Kind::NoSpace) when the files' declared sizes and a margin
// exceed the free space of dest's volume.
void check_free_space(const std::vector<Member>& members, const std::filesystem::path& dest);

}  // namespace velmora::zip
