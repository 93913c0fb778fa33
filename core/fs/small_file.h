#pragma once
// Reading a small file of the user's state (the saved token) that anything may
// have been put in place of: a link to a device, a FIFO, a huge file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The bytes of `file` when it is a regular file of at most max_bytes. It is
// opened without blocking (a FIFO or a device answers at once) and never read
// past the cap. Absent when nothing is there. Throws DetailedError saying why
// otherwise: not a regular file, larger than the cap, or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace velmora
