/*
 * Lets Windows tests change folders, environment variables and registry values, and read back
 * files. ScratchDir and ScopedEnv do their work in the constructor and undo it in the destructor,
 * so their scope decides how long a change lasts. The registry functions have no such guard: a
 * test calls delete_registry_tree itself. The text and dword writers both go through
 * set_registry_value, which reports failures by throwing.
 */
#include "windows_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/text/wide_text_win.h"

namespace velmora::test {

std::wstring wide(const std::string& utf8) { return win::to_wide(utf8); }
std::string utf8(const std::wstring& wide) { return win::to_utf8(wide); }

ScratchDir::ScratchDir(const std::string& utf8_name) {
    static unsigned counter = 0;
    // The process id separates parallel test programs and the counter separates folders within
    // one: "cache" made second in process 4120 becomes "cache-4120-2".
    path_ = std::filesystem::temp_directory_path() /
            std::filesystem::u8path(utf8_name + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                                    std::to_string(++counter));
    // Process ids are reused, so a folder left by an earlier run may have this very name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a file still in use from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value) : name_(name) {
    const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed > 0) {
        std::wstring old(needed, L'\0');
        // The first call counts the terminator and the second does not: for "abc" needed is 4, and
        // the resize trims old to 3.
        old.resize(GetEnvironmentVariableW(name.c_str(), old.data(), needed));
        old_ = old;
    }
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

void set_registry_value(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
                        DWORD size) {
    HKEY handle = nullptr;
    LONG rc =
        RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("RegCreateKeyExW failed: " + std::to_string(rc));
    rc = RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("RegSetValueExW failed: " + std::to_string(rc));
}

void set_registry_text(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text,
                       DWORD type) {
    set_registry_value(root, key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void set_registry_dword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value) {
    set_registry_value(root, key, name, REG_DWORD, &value, sizeof(value));
}

void delete_registry_tree(HKEY root, const std::wstring& key) {
    const LONG rc = RegDeleteTreeW(root, key.c_str());
    // A key that is already gone counts as deleted, so cleanup may run before anything was
    // written.
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
        RegDeleteKeyExW(root, key.c_str(), KEY_WOW64_64KEY, 0);
        return;
    }
    throw std::runtime_error("RegDeleteTreeW failed: " + std::to_string(rc));
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a
        // whole path; otherwise the buffer grows from 260 to 520 and so on.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velmora::test
