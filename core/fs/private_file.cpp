/*
 * Hands the bytes to write_file_atomically, adding only the owner_only access choice.
 */
#include "core/fs/private_file.h"

#include "core/fs/atomic_file.h"

namespace velmora {

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
    write_file_atomically(path, bytes, FileAccess::owner_only);
}

}  // namespace velmora
