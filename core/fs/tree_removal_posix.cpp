#include "core/fs/tree_removal.h"

namespace velmora {

void remove_tree(const std::filesystem::path& dir) {
    // libstdc++ and libc++ look at each entry with lstat: a symbolic link is
    // unlinked itself and never descended into.
    std::filesystem::remove_all(dir);
}

}  // namespace velmora
