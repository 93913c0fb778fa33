#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs/tree_removal.h"
#include "core/text/error_text.h"
#include "provisioning/delta/delta_apply.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "provisioning/installation_lock.h"
#include "provisioning/installation_removal.h"
#include "provisioning/provisioning_flow.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// What the removal leaves: the package being installed and the marker (already in place).
bool kept_by_removal(const fs::path& name, const fs::path& package) {
    return name == package.filename() || name == kUnfinishedMarkerName;
}

// Removes what the installation holds except what kept_by_removal names, just before the package is extracted.
// A failure leaves the rest to be overwritten by the extraction.
void remove_old_installation(const fs::path& install_path, const fs::path& package) {
    std::cout << "[删除旧版本] " << install_path.u8string() << std::endl;
    try {
        if (const auto reason = removal_refusal(install_path)) {
            throw std::runtime_error("拒绝删除 " + install_path.u8string() + ": " + *reason);
        }
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(install_path)) {
            const fs::path name = entry.path().filename();
            if (!kept_by_removal(name, package)) entries.push_back(entry.path());
        }
        for (const auto& entry : entries) remove_tree(entry);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        std::cout << "[删除旧版本失败] " << log_text(e) << std::endl;
    }
}

// A delta apply that was stopped leaves its temporaries in the staging folder;
// they go at the start of every run, whatever path the run then takes.
void remove_stopped_delta(const fs::path& install_path) {
    try {
        delta::remove_staging(install_path);
    } catch (const std::exception& e) {
        std::cout << "[清理失败] " << delta::staging_folder(install_path).u8string() << ": " << log_text(e)
                  << std::endl;
    }
}

// What the removal above frees: the regular files it takes (a link counts as
// nothing, it is removed, not followed).
std::uint64_t bytes_removed(const fs::path& install_path, const fs::path& package) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(install_path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (it.depth() == 0 && kept_by_removal(name, package)) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code ignored;
        if (it->is_symlink(ignored)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ignored)) {
            const std::uint64_t size = it->file_size(ignored);
            if (!ignored) bytes += std::min(size, UINT64_MAX - bytes);
        }
    }
    return bytes;
}

Replacement replacing(const fs::path& install_path) {
    return Replacement{[install_path](const fs::path& package) { return bytes_removed(install_path, package); },
                       [install_path](const fs::path& package) { remove_old_installation(install_path, package); }};
}

}  // namespace

std::pair<bool, std::optional<fs::path>> check_and_download_main_program(const ProgressCallback& progress_callback) {
    const fs::path install_path = get_main_program_path();
    const fs::path main_exe = install_path / "Velmora.exe";
    // A second launcher waits here until the first is done, and then finds what it left.
    const HeldLock state_lock = lock_state_folder(progress_callback);
    const HeldLock installation_lock = lock_installation(install_path, progress_callback);
    remove_stopped_delta(install_path);
    remove_leftover_patch_files(install_path);

    if (is_unfinished(install_path)) {
        // Whatever it holds, a half-written installation is neither started nor patched: it is installed again.
        std::cout << "[安装未完成] 上次的安装或更新没有完成，重新安装: " << install_path.u8string() << std::endl;
        const Replacement replacement = replacing(install_path);
        return install_main_program(install_path, progress_callback, std::nullopt, &replacement);
    }
    std::error_code ignored;
    if (!fs::exists(main_exe, ignored)) {
        return download_main_program(install_path, progress_callback);
    }

    report(progress_callback, 0, "正在检查版本...");
    const VersionVerdict verdict = check_main_program_version(main_exe);
    const std::string& local_version = verdict.local_version;
    const std::string& server_version = verdict.server_version;
    if (!verdict.needs_update) {
        report(progress_callback, 100, "主程序已是最新版本 " + local_version);
        return {true, main_exe};
    }

    report(progress_callback, 0, "发现新版本 " + server_version + "（当前 " + local_version + "），正在更新...");
    std::cout << "[主程序更新] 从 " << local_version << " 更新到 " << server_version << std::endl;

    if (try_incremental_update(install_path, local_version, server_version, progress_callback)) {
        std::cout << "[增量更新成功] 从 " << local_version << " 更新到 " << server_version << std::endl;
        report(progress_callback, 100, "增量更新完成 (" + server_version + ")");
        return {true, main_exe};
    }

    std::cout << "[增量更新失败] 回退到完整更新" << std::endl;
    fs::create_directories(install_path);
    try {
        // The old installation goes only once the new package is on disk and has been found to install.
        const Replacement replacement = replacing(install_path);
        return install_main_program(install_path, progress_callback, server_version, &replacement);
    } catch (const CancelledError&) {
        throw;
    } catch (const DownloadError& e) {
        // Not touched yet (no marker): the installed version still runs, as when the version check fails.
        if (is_unfinished(install_path) || !fs::exists(main_exe, ignored)) throw;
        std::cout << "[完整更新失败] " << e.what() << std::endl;
        std::cout << "[完整更新失败] 继续使用已安装的版本 " << local_version << std::endl;
        report(progress_callback, 100, "更新失败，启动当前版本 " + local_version);
        return {true, main_exe};
    }
}

}  // namespace velmora
