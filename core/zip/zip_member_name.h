#pragma once
#include <filesystem>
#include <string>

namespace velmora::zip {

// A stored member name made relative: "/" and "\" separate; drive and share
// prefixes, empty parts, "." and ".." are dropped; on Windows reserved
// characters become "_" and trailing dots and blanks go. Empty when nothing remains.
std::filesystem::path safe_member_path(const std::string& stored_name);

}  // namespace velmora::zip
