#ifdef _WIN32
#include <windows.h>

#include <string>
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
    // CreateDirectoryW fails on any existing name, a reparse point included.
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        throw DetailedError("无法创建文件夹 " + dir.u8string() + ": " +
                                system_error_text({static_cast<int>(error), std::system_category()}),
                            "Windows error " + std::to_string(error));
    }
    // Out of the user's sight in Explorer; nothing depends on it.
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace velmora
#endif
