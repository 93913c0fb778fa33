#ifdef _WIN32
#include "core/os/process_start.h"

#include <stdexcept>

#include "core/text/error_text.h"
#include "core/text/wide_text_win.h"

namespace velmora::process {

void start_detached(const std::filesystem::path& exe) {
    const std::wstring application = exe.wstring();
    // The program sees its own quoted path as its whole command line, so a
    // path with blanks is not split into arguments.
    std::wstring command_line = L"\"" + application + L"\"";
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
    CloseHandle(info.hProcess);
}

}  // namespace velmora::process
#endif  // _WIN32
