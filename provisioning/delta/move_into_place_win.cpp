/*
 * Moves the file with one plain rename, which replaces an existing target.
 */
#include "provisioning/delta/move_into_place.h"

namespace velmora::delta {

void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
}

}  // namespace velmora::delta
