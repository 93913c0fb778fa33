#pragma once
#include <filesystem>
#include <string>

namespace velmora::zip {

// Extracts every member under dest, in archive order, by the member-name rule
// below; members are streamed to disk. Throws std::runtime_error on a damaged
// or unreadable archive or a failed write.
void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest);

// A stored member name made relative: "/" and "\" separate; drive and share
// prefixes, empty parts, "." and ".." are dropped; on Windows reserved
// characters become "_" and trailing dots and blanks go. Empty when nothing remains.
std::filesystem::path safe_member_path(const std::string& stored_name);

}  // namespace velmora::zip
