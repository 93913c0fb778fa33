/*
 * Asks Windows for the running executable's path, enlarging the buffer until it fits, then
 * resolves links if it can.
 */
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>

#include "core/fs/executable_path.h"

namespace velmora {
std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A truncated path returns the full buffer size, so only a smaller count means it fitted.
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
    std::filesystem::path exe(buffer);
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(exe, ec);
    return ec ? exe : resolved;
}
}  // namespace velmora
#endif
