/*
 * Reads one text value from the machine's registry, asking for its size first and then for its
 * data. KeyHandle closes the key however the function is left. Failures, text conversions that
 * throw included, all end in nullopt, so a caller cannot tell a missing value from an unreadable
 * one.
 */
#ifdef _WIN32
#include "core/os/registry.h"

#include <cwchar>
#include <vector>

#include "core/text/wide_text_win.h"

namespace velmora::registry {
namespace {

class KeyHandle {
public:
    explicit KeyHandle(HKEY key) : key_(key) {}
    ~KeyHandle() { RegCloseKey(key_); }
    // A copy would close the same key twice.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

std::optional<std::string> read_local_machine_text(const std::string& key, const std::string& value) {
    try {
        const std::wstring wkey = win::to_wide(key);
        const std::wstring wvalue = win::to_wide(value);
        HKEY raw = nullptr;
        // KEY_WOW64_64KEY keeps a 32-bit build from being redirected to the 32-bit view.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &raw) != ERROR_SUCCESS)
            return std::nullopt;
        KeyHandle handle(raw);

        // The value may grow between asking for its size and reading it.
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD type = 0;
            DWORD size = 0;
            if (RegQueryValueExW(handle.get(), wvalue.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                return std::nullopt;
            if (!is_text(type)) return std::nullopt;
            // One spare character, zeroed, for a value stored without its terminating NUL.
            std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
            // Offers all but the last character, which therefore stays zero. A size of 10 bytes
            // makes 7 characters, of which 12 bytes are offered.
            DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
            const LONG rc = RegQueryValueExW(handle.get(), wvalue.c_str(), nullptr, &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), &got);
            if (rc == ERROR_MORE_DATA) continue;
            // The type is checked again, as the value may have been replaced between the two
            // calls.
            if (rc != ERROR_SUCCESS || !is_text(type)) return std::nullopt;
            const std::size_t chars = got / sizeof(wchar_t);
            // Stops at the stored NUL: "abc" with its NUL arrives as 8 bytes, 4 characters, and
            // gives length 3.
            const std::size_t length = wcsnlen(buffer.data(), chars);
            return win::to_utf8(std::wstring_view(buffer.data(), length));
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::registry
#endif  // _WIN32
