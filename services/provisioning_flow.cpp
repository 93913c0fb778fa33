/*
 * Brings the main program on disk up to the server's version and hands back the outcome with a
 * path. When the executable is absent it goes straight to a full download. Otherwise the version
 * check may end the call at once, or an incremental update is tried, with removal of the
 * installation and a full download as the fallback. Progress goes to the callback, while the
 * update steps are also logged to standard output.
 */
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "services/downloader.h"
#include "services/installation_removal.h"

namespace fs = std::filesystem;

namespace velmora {

std::pair<bool, std::optional<fs::path>> check_and_download_main_program(const ProgressCallback& progress_callback) {
    const fs::path install_path = get_main_program_path();
    const fs::path main_exe = install_path / "Velmora.exe";

    // With an error code the lookup does not throw; a failed lookup counts as a missing program
    // and leads to the full download.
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
    std::cout << "[删除旧版本] " << install_path.u8string() << std::endl;
    try {
        remove_installation(install_path);
    } catch (const CancelledError&) {
        // Rethrown so that a cancellation ends the update instead of being logged and followed by
        // a download.
        throw;
    } catch (const std::exception& e) {
        // A failed removal does not stop the update; the full download still runs over whatever is
        // left.
        std::cout << "[删除旧版本失败] " << e.what() << std::endl;
    }

    // Removal may have taken the folder itself; a folder that still exists is no error here.
    fs::create_directories(install_path);
    return download_main_program(install_path, progress_callback, server_version);
}

}  // namespace velmora
