#pragma once
#include <filesystem>
#include <string>

namespace velmora {

// Replaces the file with the given bytes, readable and writable by the user
// alone (mode 0600 on POSIX, the profile's ACL on Windows). The bytes go to a
// temporary file beside it, which is flushed and then renamed over the file, so
// a failure leaves the earlier file whole. Throws std::runtime_error; the
// description names the path, never the bytes.
void write_private_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velmora
