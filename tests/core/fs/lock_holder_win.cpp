// Started by the file lock tests: takes the lock on argv[1], says so by making
// the file argv[2], then waits to be ended from outside.
#include <windows.h>

#include <fstream>

#include "core/fs/file_lock.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    auto lock = velmora::FileLock::try_take(argv[1]);
    if (!lock) return 1;
    std::ofstream(argv[2]) << "held";
    Sleep(INFINITE);
    return 0;
}
