/*
 * Checks FileLock on POSIX through try_take, whose empty result means that another holder has the
 * lock. The cases cover a second take in one process, a moved holder, a child killed while
 * holding, and a symbolic link at the lock's path.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "core/fs/file_lock.h"
#include "test_env.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using velmora::FileLock;

// One holder at a time, in this process too; released when its holder goes.
TEST(FileLock, OneHolderAtATime) {
    velmora::test::TempDir temp;
    const fs::path file = temp / "install.lock";
    {
        auto first = FileLock::try_take(file);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(FileLock::try_take(file).has_value());
        EXPECT_EQ(velmora::test::read_file(file), std::to_string(getpid()) + "\n");
        FileLock moved = std::move(*first);
        // The optional still contains the moved-from object; destroying it must not release the
        // lock that now belongs to moved.
        first.reset();
        EXPECT_FALSE(FileLock::try_take(file).has_value());
    }
    EXPECT_TRUE(FileLock::try_take(file).has_value());
    EXPECT_TRUE(fs::exists(file));
}

// A holder that is killed leaves the file, and the lock is free at once.
TEST(FileLock, ALockLeftByAKilledProcessIsTakenOver) {
    velmora::test::TempDir temp;
    const fs::path file = temp / "install.lock";
    int ready[2];
    // The child reports through the pipe once it has tried the lock, so the parent's own attempt
    // cannot come first.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = FileLock::try_take(file);
        const char held = lock ? 'y' : 'n';
        [[maybe_unused]] const ssize_t ignored = write(ready[1], &held, 1);
        pause();
        // Leaves without running destructors, which would delete the parent's temporary folder.
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(FileLock::try_take(file).has_value());
    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure that its descriptors are closed before the last attempt.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(FileLock::try_take(file).has_value());
}

TEST(FileLock, NeverThroughALink) {
    velmora::test::TempDir temp;
    velmora::test::write_file(temp / "elsewhere.txt", "keep");
    fs::create_symlink(temp / "elsewhere.txt", temp / "install.lock");
    // A link is an error, not a busy lock, and the pid must not land in its target.
    EXPECT_THROW(FileLock::try_take(temp / "install.lock"), std::system_error);
    EXPECT_EQ(velmora::test::read_file(temp / "elsewhere.txt"), "keep");
}

}  // namespace
