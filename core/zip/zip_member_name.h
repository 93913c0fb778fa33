#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::zip {

// The folder of an installation where the launcher keeps its own temporaries
// while it updates the installation. No member of a package or a delta may
// lie in it.
inline constexpr const char* kStagingFolderName = ".velmora-staging";

// A stored member name made relative: "/" and "\" separate; drive and share
// prefixes, empty parts, "." and ".." are dropped; on Windows reserved
// characters become "_" and trailing dots and blanks go. Empty when nothing remains.
std::filesystem::path safe_member_path(std::string_view stored_name);

// Whether a relative path (as safe_member_path makes it, or a delta's "/"
// separated one) lies in the staging folder as any file system would take it:
// its first part is kStagingFolderName in any case, trailing dots and blanks aside.
bool in_staging_folder(const std::filesystem::path& relative);

}  // namespace velmora::zip
