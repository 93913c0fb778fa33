#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

#include "core/fs/file_lock.h"

namespace velmora {

namespace {

// The byte locked lies far past any content, so that the file stays readable
// (a locked range refuses reads from other handles) and the pid can be written.
OVERLAPPED lock_range() {
    OVERLAPPED at = {};
    at.Offset = 0;
    at.OffsetHigh = 0x7fffffff;
    return at;
}

}  // namespace

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& file) {
    const HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateFileW");
    }
    // Locks belong to a handle: a second handle, in this process or another, is refused.
    OVERLAPPED at = lock_range();
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
        throw std::system_error(static_cast<int>(error), std::system_category(), "LockFileEx");
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    if (SetEndOfFile(h)) WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    FileLock lock;
    lock.handle_ = h;
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    if (!handle_) return;
    OVERLAPPED at = lock_range();
    UnlockFileEx(handle_, 0, 1, 0, &at);
    CloseHandle(handle_);
    handle_ = nullptr;
}

}  // namespace velmora
#endif
