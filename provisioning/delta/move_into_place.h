#pragma once
#include <filesystem>

namespace velmora::delta {

// Puts the file `from` in the place of `to` in one step, whatever `to` was
// before (a file or nothing); `from` is gone after. Throws
// std::filesystem::filesystem_error.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::delta
