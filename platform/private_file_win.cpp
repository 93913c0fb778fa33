/*
 * Writes the bytes to a randomly named temporary file beside the target, flushes it to disk and
 * moves it over the target, so the old content stays until the new is complete.
 */
#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/private_file.h"

namespace velmora {

// The user profile's ACL keeps the file to its owner; nothing to set here.
void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
    std::random_device random;
    const std::filesystem::path temp =
        path.parent_path() / (path.filename().wstring() + L".tmp-" + std::to_wstring(random()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("无法创建临时文件 " + temp.u8string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            // Windows does not delete a file this stream still holds open.
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            throw std::runtime_error("无法写入文件 " + temp.u8string());
        }
    }
    {
        // Share mode 0 needs the stream closed, which the scope above ensures.
        const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // The stream's flush only reaches the system's cache; this reaches the disk. If
            // reopening fails, the step is skipped.
            FlushFileBuffers(h);
            CloseHandle(h);
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Read before remove can change it.
        const DWORD error = GetLastError();
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::runtime_error("无法替换文件 " + path.u8string() + " (错误 " + std::to_string(error) + ")");
    }
}

}  // namespace velmora
#endif
