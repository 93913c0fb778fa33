#include "provisioning/delta/move_into_place.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::delta {

void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_EXCHANGE
    // Renamed over a file, a large new file is written out to the disk before
    // ext4's rename returns (its guard for replacing by rename), which takes
    // as long as a good part of rebuilding it. Exchanged, the new file is
    // written out at the system's own pace, as an extracted one is; the old
    // one, now at `from`, goes after.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        if (::unlink(from.c_str()) != 0 && errno != ENOENT)
            throw std::filesystem::filesystem_error("cannot remove the old file", from,
                                                    std::error_code(errno, std::generic_category()));
        return;
    }
    // Nothing to exchange with, or a file system without exchanges: a plain rename.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw std::filesystem::filesystem_error("cannot move into place", from, to,
                                                std::error_code(errno, std::generic_category()));
#endif
    std::filesystem::rename(from, to);
}

}  // namespace velmora::delta
