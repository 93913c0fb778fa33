#pragma once
// One launcher at a time per installation and per user's state folder.
//
// Provisioning holds both locks for its whole run (the state folder's first),
// so that two launchers started together never share a package file, clear
// each other's marker or rewrite what the other has just written. The lock
// files lie beside what they guard, so that neither is part of it:
// "{folder}.lock" beside the installation directory (where the patch files go
// too) and "state.lock" in the user's ".velmora" folder. The system frees a lock when its holder ends,
// so one left by a killed launcher is taken over at once. Within one thread a
// lock already held is counted rather than taken again, so that a holder (the
// launcher's own update, around provisioning) may call code that takes it too.
#include <filesystem>
#include <memory>

#include "provisioning/download_error.h"

namespace velmora {

// The installation's lock file: "{name}.lock" beside the installation directory.
std::filesystem::path installation_lock_file(const std::filesystem::path& install_path);

// A lock held until this object goes.
class HeldLock {
public:
    HeldLock() = default;
    HeldLock(HeldLock&& other) noexcept;
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

    // Whether the lock is held (false when the lock file could not be made,
    // and the work goes on without it).
    bool held() const { return !key_.empty(); }

private:
    friend HeldLock take_lock(const std::filesystem::path& file, const ProgressCallback& progress_callback);
    std::filesystem::path::string_type key_;
};

// Takes the lock on `file`. While another launcher holds it, reports
// "另一个启动器正在更新主程序，请稍候..." about every second (so a cancellation
// passes) and tries again every timing().lock_poll; after timing().lock_wait
// it gives up with a DownloadError. A lock file that cannot be made at all (a
// read-only installation) gives an unheld lock and a diagnostic: what cannot be
// written cannot be spoiled by a second launcher either.
HeldLock take_lock(const std::filesystem::path& file, const ProgressCallback& progress_callback);

// The installation's lock, its directory made first.
HeldLock lock_installation(const std::filesystem::path& install_path, const ProgressCallback& progress_callback);

// The lock of the user's ".velmora" folder (the token and the kept trust state), the folder made first.
HeldLock lock_state_folder(const ProgressCallback& progress_callback);

}  // namespace velmora
