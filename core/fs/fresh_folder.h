#pragma once
#include <filesystem>

namespace velmora {

// Makes `dir` a new, empty folder of the user's own: whatever had its name is
// removed first (a link, and on Windows a junction, is removed, not entered),
// and the folder is created anew, so that nothing placed there before (a link
// at a name inside it included) survives. On POSIX its mode is 0700; on
// Windows it inherits its parent's ACL and is hidden. Throws
// std::runtime_error naming the path.
void make_fresh_folder(const std::filesystem::path& dir);

}  // namespace velmora
