/*
 * Starts a program through create_process and closes both handles at once; the program runs on
 * without them.
 */
#ifdef _WIN32
#include "core/os/process_start.h"

#include "core/os/create_process.h"

namespace velmora::process {

void start_detached(const std::filesystem::path& exe) {
    const PROCESS_INFORMATION info = create_process(exe, {});
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace velmora::process
#endif  // _WIN32
