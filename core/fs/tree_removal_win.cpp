/*
 * Deletes a tree depth first: remove_tree turns the path into its extended form and reads its
 * attributes, then remove_entry and remove_children call each other down the tree. A failure does
 * not stop the walk. The first error is carried along by reference and thrown at the end, when
 * whatever could be removed is gone.
 */
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>

#include "core/fs/tree_removal.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Extended-length form, so that deep installations are no obstacle.
std::wstring extended(const fs::path& dir) {
    // Windows does not normalise extended paths, so the path must already be absolute, free of dot
    // segments and written with backslashes. Trailing ones are cut, but "C:\" keeps its own.
    std::wstring path = fs::absolute(dir).lexically_normal().make_preferred().wstring();
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    if (path.rfind(L"\\\\?\\", 0) == 0) return path;
    // A network path changes its prefix: \\server\share\x becomes \\?\UNC\server\share\x.
    if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

void remove_entry(const std::wstring& path, DWORD attributes, std::error_code& first_error);

void remove_children(const std::wstring& dir, std::error_code& first_error) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // Keeps an earlier error, which is nearer the cause.
        if (GetLastError() != ERROR_FILE_NOT_FOUND && !first_error) first_error = last_error();
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        // Skipping these matters: ".." would lead the removal out of the tree. In a do-while,
        // continue still runs FindNextFileW.
        if (name == L"." || name == L"..") continue;
        remove_entry(dir + L"\\" + name, data.dwFileAttributes, first_error);
    } while (FindNextFileW(find, &data));
    // Tells the normal end of the listing from a failure, and must come before FindClose, which
    // may change the last error.
    if (GetLastError() != ERROR_NO_MORE_FILES && !first_error) first_error = last_error();
    FindClose(find);
}

// A reparse point (symbolic link, junction, mount point) is removed itself and
// never entered: what it points to lies outside the installation.
void remove_entry(const std::wstring& path, DWORD attributes, std::error_code& first_error) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Children go first, since RemoveDirectoryW takes only an empty directory.
    if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) remove_children(path, first_error);
    // Windows refuses to delete a read-only entry, so the attribute is cleared beforehand.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A link to a directory carries the directory attribute and needs RemoveDirectoryW as well,
    // which removes the link alone.
    const BOOL removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    // When a child could not be removed, its parent fails too as not empty; the child's error is
    // the one kept.
    if (!removed && !first_error) first_error = last_error();
}

}  // namespace

void remove_tree(const fs::path& dir) {
    const std::wstring path = extended(dir);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
        throw fs::filesystem_error("remove_all", dir, std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::error_code first_error;
    remove_entry(path, attributes, first_error);
    if (first_error) throw fs::filesystem_error("remove_all", dir, first_error);
}

}  // namespace velmora
#endif
