/*
 * Keeps two launchers, or two threads of one, from working on the same installation or state
 * folder at once. take_lock polls try_once until the lock is free or the wait runs out, and hands
 * back a HeldLock whose destructor releases it. A process-wide map, guarded by one mutex, counts
 * repeated holds by the same thread, so nested calls do not block themselves. If the lock file
 * cannot be used at all, work goes on with an empty HeldLock.
 */
#include "provisioning/installation_lock.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs/file_lock.h"
#include "core/fs/home_dir.h"
#include "core/text/error_text.h"
#include "provisioning/settings/timing.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// One lock file held by this process. Erasing the map entry destroys the FileLock along with it.
struct Holding {
    FileLock lock;
    // The thread that first took the lock; only it may take it again while it is held.
    std::thread::id owner;
    // Number of live HeldLock objects for this key; the entry goes when it reaches zero.
    int count = 0;
};

std::mutex& holdings_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The reference may be used only while holdings_mutex is locked.
std::map<std::filesystem::path::string_type, Holding>& holdings() {
    static std::map<std::filesystem::path::string_type, Holding> held;
    return held;
}

enum class Attempt { Taken, Busy };

// One try: counted when this thread holds it already, busy when another thread
// of this process or another process does. Throws std::system_error.
Attempt try_once(const std::filesystem::path::string_type& key, const std::filesystem::path& file) {
    // Held across both the lookup and the file attempt, so two threads cannot both find the key
    // absent and go for the file.
    std::lock_guard<std::mutex> guard(holdings_mutex());
    auto& held = holdings();
    const auto it = held.find(key);
    if (it != held.end()) {
        if (it->second.owner != std::this_thread::get_id()) return Attempt::Busy;
        ++it->second.count;
        return Attempt::Taken;
    }
    std::optional<FileLock> lock = FileLock::try_take(file);
    if (!lock) return Attempt::Busy;
    held.emplace(key, Holding{std::move(*lock), std::this_thread::get_id(), 1});
    return Attempt::Taken;
}

// Two nested holds take the count from 2 to 1 and then to 0, and only the last one erases the
// entry. The calling thread is not compared with the owner.
void release(const std::filesystem::path::string_type& key) {
    std::lock_guard<std::mutex> guard(holdings_mutex());
    auto& held = holdings();
    const auto it = held.find(key);
    if (it != held.end() && --it->second.count == 0) held.erase(it);
}

}  // namespace

// A moved-from string has no guaranteed content, so the key is cleared explicitly; otherwise both
// objects could release the same hold.
HeldLock::HeldLock(HeldLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        // The hold this object had is given up first, or its count would never come down.
        if (!key_.empty()) release(key_);
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

HeldLock::~HeldLock() {
    if (!key_.empty()) release(key_);
}

HeldLock take_lock(const std::filesystem::path& file, const ProgressCallback& progress_callback) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ignored);
    // Normalising makes "a/../b/x.lock" and "b/x.lock" one key, so a nested call with another
    // spelling is still counted as the same hold.
    const std::filesystem::path::string_type key = (absolute.empty() ? file : absolute).lexically_normal().native();
    const auto deadline = Clock::now() + timing().lock_wait;
    std::optional<Clock::time_point> last_report;
    for (;;) {
        try {
            if (try_once(key, file) == Attempt::Taken) {
                HeldLock lock;
                lock.key_ = key;
                return lock;
            }
        } catch (const std::system_error& e) {
            std::cout << "[安装锁] 无法使用锁文件 " << file.u8string() << "，不加锁继续: " << log_text(e) << std::endl;
            // An empty key marks a HeldLock that holds nothing; its destructor does nothing.
            return HeldLock();
        }
        const auto now = Clock::now();
        // Logged once per wait, since last_report is set just below; the progress report repeats
        // about once a second.
        if (!last_report) {
            std::cout << "[安装锁] 另一个启动器正在使用 " << file.parent_path().u8string() << "，等待它结束"
                      << std::endl;
        }
        if (!last_report || now - *last_report >= std::chrono::seconds(1)) {
            report(progress_callback, 0, "另一个启动器正在更新主程序，请稍候...");
            last_report = now;
        }
        // Tested after an attempt, so even a wait of zero gets one try.
        if (now >= deadline) {
            std::cout << "[安装锁] 等待超时: " << file.u8string() << std::endl;
            throw DownloadError("另一个启动器正在更新主程序，请等它完成后再试");
        }
        std::this_thread::sleep_for(timing().lock_poll);
    }
}

std::filesystem::path installation_lock_file(const std::filesystem::path& install_path) {
    // A registry value may end in a separator; the folder is still the one it names.
    std::filesystem::path dir = install_path;
    if (!dir.has_filename() && dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
    // "C:/Games/Velmora" and "C:/Games/Velmora/" both give "C:/Games/Velmora.lock". Lying beside
    // the folder, the lock file is untouched when the folder's contents are replaced.
    return dir.parent_path() / std::filesystem::path(dir.filename().native() + std::filesystem::path(".lock").native());
}

HeldLock lock_installation(const std::filesystem::path& install_path, const ProgressCallback& progress_callback) {
    std::error_code error;
    // Also creates the parent folder, where the lock file goes. An error is dropped here, since
    // take_lock deals with a lock file it cannot use.
    std::filesystem::create_directories(install_path, error);
    return take_lock(installation_lock_file(install_path), progress_callback);
}

// Guards the per-user folder rather than one installation, and likewise goes on without a lock
// when the home directory cannot be determined.
HeldLock lock_state_folder(const ProgressCallback& progress_callback) {
    std::filesystem::path folder;
    try {
        folder = home_directory() / ".velmora";
    } catch (const std::exception& e) {
        std::cout << "[安装锁] 无法确定用户主目录，不加锁继续: " << log_text(e) << std::endl;
        return HeldLock();
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return take_lock(folder / "state.lock", progress_callback);
}

}  // namespace velmora
