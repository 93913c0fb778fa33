#pragma once
// Writes that a crash or a full disk cannot leave half done.

#include <filesystem>
#include <string>

namespace velmora {

// Who may read a new file: whoever a new file usually admits, or its owner alone
// from the moment it exists (mode 0600 on POSIX; on Windows the user profile's
// ACL already keeps files to their owner).
enum class FileAccess { usual, owner_only };

// Replaces the file with the bytes: they go to a temporary file beside it,
// which is flushed to the disk and renamed over the file, so that a failure
// (a full disk included) or a crash leaves the earlier file whole. Throws
// std::runtime_error naming the path, never the bytes.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes,
                           FileAccess access = FileAccess::usual);

// Creates or truncates the file, writes the bytes and flushes file and folder to
// the disk. A crash may leave a shorter file, but never a missing one once the
// call has returned, and never a temporary file beside it. Throws std::runtime_error.
void write_file_durably(const std::filesystem::path& path, const std::string& bytes);

// Pushes everything written under dir so far to the disk, so that a later step
// (such as removing a marker) cannot reach the disk before it. Throws
// std::runtime_error when the system reports a failed write-back.
void flush_to_disk(const std::filesystem::path& dir);

}  // namespace velmora
