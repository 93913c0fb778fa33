/*
 * Takes HOME when it is set and not empty, then the home directory in the user's passwd entry, and
 * otherwise throws.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/fs/home_dir.h"

namespace velmora {
std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::u8path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::u8path(pw->pw_dir);
    throw std::runtime_error("无法确定用户主目录");
}
}  // namespace velmora
