#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/fs/file_lock.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Locks belong to a handle: a second take in this process is refused too, and
// the file stays readable (the pid) while it is held.
TEST(FileLockTest, OneHolderAtATimeAndReadableWhileHeld) {
    ScratchDir dir("锁");
    const fs::path file = dir.path() / "install.lock";
    {
        auto first = FileLock::try_take(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(FileLock::try_take(file).has_value());
        EXPECT_EQ(read_file(file), std::to_string(GetCurrentProcessId()) + "\r\n");
    }
    EXPECT_TRUE(FileLock::try_take(file).has_value());
}

// A holder that is ended from outside (as a killed launcher) leaves the lock free.
TEST(FileLockTest, ALockLeftByAKilledProcessIsTakenOver) {
    ScratchDir dir("锁");
    const fs::path file = dir.path() / "install.lock";
    const fs::path ready = dir.path() / "ready";
    std::wstring command = L"\"" + (executable_dir() / "lock_holder.exe").wstring() + L"\" \"" + file.wstring() +
                           L"\" \"" + ready.wstring() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    EXPECT_FALSE(FileLock::try_take(file).has_value());
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(FileLock::try_take(file).has_value());
}

}  // namespace
}  // namespace velmora::test
