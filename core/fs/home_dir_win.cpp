/*
 * Reads USERPROFILE first and asks the shell for the profile folder only when that gives nothing
 * usable; it throws when both fail.
 */
#ifdef _WIN32
#include "core/fs/home_dir.h"

#include "core/text/wide_text_win.h"

#include <shlobj.h>

#include <stdexcept>
#include <string>

namespace velmora {

std::filesystem::path home_directory() {
    // Read wide: the narrow environment would lose names outside the ANSI code page.
    const DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    // The count includes the terminator: 0 means unset and 1 an empty value.
    if (needed > 1) {
        std::wstring value(needed, L'\0');
        const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
        // On success n leaves out the terminator, so n >= needed means the value grew between the
        // two calls.
        if (n > 0 && n < needed) {
            value.resize(n);
            return std::filesystem::path(value);
        }
    }
    PWSTR profile = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile);
    std::filesystem::path result;
    if (SUCCEEDED(hr) && profile && *profile) result = std::filesystem::path(std::wstring(profile));
    // Freed before the throw below, and on failure too; CoTaskMemFree accepts null.
    CoTaskMemFree(profile);
    if (result.empty()) throw std::runtime_error("无法确定用户主目录");
    return result;
}

}  // namespace velmora
#endif  // _WIN32
