// The locks that keep two launchers apart, in one process: counted within a
// thread, waited for (with a status text) from another, given up after the
// time-out, and passed over where no lock file can be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "install_layout.h"
#include "provisioning/installation_lock.h"
#include "provisioning/settings/timing.h"
#include "test_env.h"
#include "test_files.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::Field;

class InstallationLock : public ::testing::Test {
protected:
    ScopedTiming saved;
    TempDir tmp;
    fs::path install = tmp / "Velmora";

    // Takes the lock on another thread; its outcome and reports.
    struct Other {
        bool taken = false;
        std::string failure;
        std::vector<Report> reports;
    };
    Other take_elsewhere(const ProgressLog& script = {}) {
        Other other;
        ProgressLog log = script;
        std::thread([&] {
            try {
                const HeldLock lock = lock_installation(install, log.callback());
                other.taken = lock.held();
            } catch (const DownloadError& e) {
                other.failure = e.what();
            }
        }).join();
        other.reports = log.reports;
        return other;
    }
};

TEST_F(InstallationLock, IsCountedWithinAThreadAndWaitedForFromAnother) {
    timing().lock_wait = 300ms;
    timing().lock_poll = 10ms;
    {
        const HeldLock outer = lock_installation(install, nullptr);
        ASSERT_TRUE(outer.held());
        EXPECT_EQ(installation_lock_file(install), tmp / "Velmora.lock");
        EXPECT_TRUE(fs::exists(tmp / "Velmora.lock"));
        EXPECT_EQ(installation_lock_file(fs::u8path(install.u8string() + "/")), tmp / "Velmora.lock");
        {
            const HeldLock inner = lock_installation(install, nullptr);  // the holder may take it again
            EXPECT_TRUE(inner.held());
        }
        // Still held after the inner one went: another thread waits, reporting, then gives up.
        const Other other = take_elsewhere();
        EXPECT_FALSE(other.taken);
        EXPECT_EQ(other.failure, "另一个启动器正在更新主程序，请等它完成后再试");
        ASSERT_FALSE(other.reports.empty());
        EXPECT_THAT(other.reports, Each(Field(&Report::status, "另一个启动器正在更新主程序，请稍候...")));
    }
    EXPECT_TRUE(take_elsewhere().taken);
}

TEST_F(InstallationLock, AWaitEndsAsSoonAsTheHolderIsDone) {
    timing().lock_poll = 10ms;
    std::optional<HeldLock> holder(lock_installation(install, nullptr));
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        holder.reset();
    });
    const Other other = take_elsewhere();
    release.join();
    EXPECT_TRUE(other.taken);
    EXPECT_TRUE(other.failure.empty());
}

TEST_F(InstallationLock, ACancellationWhileWaitingPasses) {
    timing().lock_poll = 10ms;
    const HeldLock holder = lock_installation(install, nullptr);
    ProgressLog cancelling;
    cancelling.cancel_at = "另一个启动器";
    bool cancelled = false;
    std::thread([&] {
        try {
            lock_installation(install, cancelling.callback());
        } catch (const CancelledError&) {
            cancelled = true;
        }
    }).join();
    EXPECT_TRUE(cancelled);
}

// A folder where no lock file can be made (here: a folder in its place) is no
// reason to stop: the lock is left out, with a diagnostic.
TEST_F(InstallationLock, WithoutALockFileTheWorkGoesOn) {
    fs::create_directories(tmp / "Velmora.lock" / "in the way");
    CaptureStdout out;
    const HeldLock lock = lock_installation(install, nullptr);
    EXPECT_FALSE(lock.held());
    EXPECT_THAT(out.text(), ::testing::HasSubstr("[安装锁] 无法使用锁文件"));
}

}  // namespace
}  // namespace velmora::test
