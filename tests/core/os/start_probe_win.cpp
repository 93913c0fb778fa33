// Started by the process tests. Writes its command line, its current directory
// and its argument count, as UTF-8 lines, to the file named by
// VELMORA_PROBE_OUT, then signals the event named by VELMORA_PROBE_EVENT.
#include <windows.h>

#include <string>

namespace {

std::wstring env(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
    return value;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t**) {
    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    const std::string report = utf8(GetCommandLineW()) + "\n" + utf8(cwd) + "\n" + std::to_string(argc) + "\n";

    HANDLE file = CreateFileW(env(L"VELMORA_PROBE_OUT").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);

    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, env(L"VELMORA_PROBE_EVENT").c_str());
    if (!event) return 2;
    SetEvent(event);
    CloseHandle(event);
    return 0;
}
