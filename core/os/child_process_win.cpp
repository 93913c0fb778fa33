/*
 * Takes this process's arguments from the wide command line, and runs another program through
 * create_process until it ends.
 */
#ifdef _WIN32
#include "core/os/child_process.h"

#include "core/os/create_process.h"
#include "core/text/wide_text_win.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace velmora::process {

std::vector<std::string> own_arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (list == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(win::to_utf8(list[i]));
    // CommandLineToArgvW gives the list and its strings as one block, so one call frees them all.
    LocalFree(list);
    return arguments;
}

int run_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& arguments) {
    const PROCESS_INFORMATION info = create_process(exe, arguments);
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    // Asked after the wait, since a running process reports STILL_ACTIVE as its code.
    DWORD code = 0;
    if (!GetExitCodeProcess(info.hProcess, &code)) code = 128;
    CloseHandle(info.hProcess);
    // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
}

}  // namespace velmora::process
#endif  // _WIN32
