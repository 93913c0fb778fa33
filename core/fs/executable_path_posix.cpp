/*
 * Finds the running executable by reading the /proc/self/exe link; an error gives an empty path.
 */
#include <system_error>

#include "core/fs/executable_path.h"

namespace velmora {
std::filesystem::path executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
}
}  // namespace velmora
