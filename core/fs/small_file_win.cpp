/*
 * Opens the file, checks type and size through the handle, then reads in a loop to the end or to
 * one byte past the cap. A missing file gives nullopt; other failures throw DetailedError with a
 * message and the system's own words or a short cause.
 */
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "core/fs/small_file.h"
#include "core/text/error_text.h"

namespace velmora {

namespace {

DetailedError failure(const std::string& what, const std::filesystem::path& file, DWORD error) {
    const std::error_code code(static_cast<int>(error), std::system_category());
    return DetailedError(what + " " + file.u8string() + ": " + system_error_text(code), code.message());
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { CloseHandle(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes) {
    // Sharing read, write and delete lets the open succeed while others have the file open for
    // writing, and lets them rename or delete it meanwhile.
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace the thread's last error.
        const DWORD error = GetLastError();
        // A missing parent directory counts as a missing file too.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw failure("无法打开文件", file, error);
    }
    // Closes the handle on every later return and throw.
    const Handle held(h);
    BY_HANDLE_FILE_INFORMATION info;
    // The order matters: info is filled by the second test and read only in the third, once that
    // call has succeeded.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw DetailedError("不是普通文件: " + file.u8string(), "not a disk file");
    }
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) throw DetailedError("文件过大: " + file.u8string(), std::to_string(size) + " bytes");
    // One byte of room past the cap, so that a file that grew after the size check is noticed
    // below.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t held_bytes = 0;
    // Only a disk file gets here, where a read cannot wait on anyone.
    while (held_bytes < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(h, bytes.data() + held_bytes, static_cast<DWORD>(bytes.size() - held_bytes), &got, nullptr)) {
            throw failure("无法读取文件", file, GetLastError());
        }
        // A successful read of 0 bytes marks the end of the file.
        if (got == 0) break;
        held_bytes += got;
    }
    if (held_bytes > max_bytes) throw DetailedError("文件过大: " + file.u8string(), "grew while read");
    bytes.resize(held_bytes);
    return bytes;
}

}  // namespace velmora
#endif
