#pragma once
#include <filesystem>

namespace velmora {

// Removes `dir` with everything in it: links (and on Windows junctions) are
// removed, not entered. Nothing is done when `dir` does not exist. Throws
// std::filesystem::filesystem_error.
void remove_tree(const std::filesystem::path& dir);

}  // namespace velmora
