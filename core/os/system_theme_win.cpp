/*
 * Maps the user's registry setting for apps to a theme: 0 is Dark, 1 is Light, and a missing,
 * mistyped or different value is Unknown.
 */
#ifdef _WIN32
#include "core/os/system_theme.h"

#include "core/text/wide_text_win.h"

namespace velmora::theme {

SystemTheme read_system_apps_theme() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return SystemTheme::Unknown;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG rc = RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    // Closed before the result is looked at, so that none of the returns below leaves the key
    // open.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) return SystemTheme::Unknown;
    if (data == 0) return SystemTheme::Dark;
    if (data == 1) return SystemTheme::Light;
    return SystemTheme::Unknown;
}

}  // namespace velmora::theme
#endif  // _WIN32
