#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs/fresh_folder.h"
#include "core/fs/tree_removal.h"
#include "core/text/error_text.h"

namespace velmora {

void make_fresh_folder(const std::filesystem::path& dir) {
    try {
        remove_tree(dir);
    } catch (const std::filesystem::filesystem_error& e) {
        throw DetailedError("无法删除 " + dir.u8string() + ": " + system_error_text(e.code()), e.what());
    }
    // mkdir creates or fails: it never follows a link that appeared in between.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int error = errno;
        throw DetailedError(
            "无法创建文件夹 " + dir.u8string() + ": " + system_error_text({error, std::generic_category()}),
            std::strerror(error));
    }
}

}  // namespace velmora
