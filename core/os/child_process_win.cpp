#ifdef _WIN32
#include "core/os/child_process.h"

#include "core/text/error_text.h"
#include "core/text/wide_text_win.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace velmora::process {
namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

std::vector<std::string> own_arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win::to_utf8(list[i]));
    LocalFree(list);
    return arguments;
}

int run_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& arguments) {
    const std::wstring application = exe.wstring();
    std::wstring command_line = quoted(application);
    for (const auto& a : arguments) command_line += L" " + quoted(win::to_wide(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        const DWORD error = GetLastError();
        throw DetailedError(
            exe.u8string() + ": " + system_error_text({static_cast<int>(error), std::system_category()}),
            win::system_message(error));
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(info.hProcess, &code)) code = 128;
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

}  // namespace velmora::process
#endif  // _WIN32
