#pragma once
// How many threads an extraction may use: parallel only where the tree it
// writes cannot differ from the one archive order gives.

#include <cstdint>
#include <vector>

#include "core/zip/zip_archive.h"

namespace velmora::zip {

// More threads than this mostly wait on the disk.
constexpr unsigned kMaxExtractionThreads = 8;

// Below this much data, starting threads costs more than it saves.
constexpr std::uint64_t kParallelMinBytes = 8ull * 1024 * 1024;

// Threads extract_all uses for these members with at most max_threads: 1 for a
// small archive and whenever two members could touch the same path (the same
// name, also by case, or a member's name as another's folder); otherwise up to
// max_threads, never more than there are files.
unsigned extraction_threads(const std::vector<Member>& members, unsigned max_threads);

}  // namespace velmora::zip
