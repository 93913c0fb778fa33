/*
 * Writes files through Win32 handles and flushes them before closing, either by way of a temporary
 * file moved over the target or directly into the target. A separate walk over a folder flushes
 * files that were written earlier. Each failing step reads GetLastError() before any clean-up
 * call, since CloseHandle and DeleteFileW may replace the value, and passes it to failure() for
 * the exception.
 */
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/fs/atomic_file.h"
#include "core/text/error_text.h"

namespace velmora {
namespace {

DetailedError failure(const std::string& what, const std::filesystem::path& path, DWORD error) {
    return DetailedError(
        what + " " + path.u8string() + ": " + system_error_text({static_cast<int>(error), std::system_category()}),
        "Windows error " + std::to_string(error));
}

}  // namespace

// The profile's ACL, which a new file inherits, already keeps it to its owner.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes, FileAccess) {
    std::random_device random;
    const std::filesystem::path temp =
        path.parent_path() / (path.filename().wstring() + L".tmp-" + std::to_wstring(random()));
    // CREATE_NEW fails on an existing name instead of opening it, and the share mode of 0 keeps
    // other handles out while the file is being filled.
    const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw failure("无法创建临时文件", temp, GetLastError());
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < bytes.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so the bytes go in pieces of at most 1 MiB: 2.5 MiB
        // takes writes of 1, 1 and 0.5 MiB if each is accepted in full.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 20));
        // Requiring n > 0 keeps a call that succeeds without progress from looping forever.
        ok = WriteFile(h, bytes.data() + written, piece, &n, nullptr) && n > 0;
        written += n;
    }
    if (ok) ok = FlushFileBuffers(h) != 0;
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw failure("无法写入文件", temp, error);
    }
    // Copying is not allowed by these flags, so the move stays a rename within one volume.
    // Write-through makes the call wait until the move has reached the disk.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD move_error = GetLastError();
        DeleteFileW(temp.c_str());
        throw failure("无法替换文件", path, move_error);
    }
}

void write_file_durably(const std::filesystem::path& path, const std::string& bytes) {
    // CREATE_ALWAYS empties an existing file at once, so its earlier contents are gone even if the
    // write then fails.
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw failure("无法创建文件", path, GetLastError());
    DWORD n = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size() &&
                    FlushFileBuffers(h);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) throw failure("无法写入文件", path, error);
}

// Windows has no flush of one volume for a plain user, so each file is flushed.
void flush_to_disk(const std::filesystem::path& dir) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator
             it(dir, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // is_regular_file follows links, so the second test is needed to leave out links to files
        // that may lie outside dir.
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
        // FlushFileBuffers needs a handle with write access. Sharing everything lets the open
        // succeed beside other handles that permit it.
        const HANDLE h =
            CreateFileW(it->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;  // read-only or in use: nothing of ours is pending there
        const BOOL flushed = FlushFileBuffers(h);
        const DWORD flush_error = flushed ? 0 : GetLastError();
        CloseHandle(h);
        if (!flushed) throw failure("无法写入磁盘", it->path(), flush_error);
    }
}

}  // namespace velmora
#endif
