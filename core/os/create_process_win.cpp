#ifdef _WIN32
#include "core/os/create_process.h"

#include "core/text/error_text.h"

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

PROCESS_INFORMATION create_process(const std::filesystem::path& exe, const std::vector<std::string>& arguments) {
    const std::wstring application = exe.wstring();
    // The program's path is read back up to the next quote, without the
    // backslash rules of the arguments, so a path with blanks is not split.
    std::wstring command_line = L"\"" + application + L"\"";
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
    return info;
}

}  // namespace velmora::process
#endif  // _WIN32
