#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <cwchar>
#endif

#include "platform/home_dir.h"
#include "services/downloader.h"
#include "services/installation_removal.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

void report(const ProgressCallback& progress_callback, int current, const std::string& status) {
    if (progress_callback) progress_callback(current, 100, status);
}

fs::path without_trailing_separator(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// Absolute, without "." / ".." or a trailing separator; `resolve` also follows symlinks where they exist.
fs::path comparable(const fs::path& path, bool resolve) {
    fs::path absolute = fs::absolute(path);
    if (resolve) absolute = fs::weakly_canonical(absolute);
    return without_trailing_separator(absolute.lexically_normal());
}

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
#else
    return a == b;
#endif
}

// Whether `ancestor` is `path` itself or one of the folders above it.
bool is_same_or_ancestor(const fs::path& ancestor, const fs::path& path) {
    auto p = path.begin();
    for (const fs::path& part : ancestor) {
        if (p == path.end() || !same_component(part, *p)) return false;
        ++p;
    }
    return true;
}

}  // namespace

std::optional<std::string> removal_refusal(const fs::path& dir) {
    const fs::path lexical = comparable(dir, false);
    const fs::path resolved = comparable(dir, true);
    if (!lexical.has_relative_path() || !resolved.has_relative_path()) return "这是文件系统的根目录";
    fs::path home, home_resolved;
    try {
        home = comparable(home_directory(), false);
        home_resolved = comparable(home, true);
    } catch (const std::exception& e) {
        return std::string("无法确定用户主目录 (") + e.what() + ")";
    }
    for (const fs::path* candidate : {&lexical, &resolved}) {
        for (const fs::path* protected_dir : {&home, &home_resolved}) {
            if (is_same_or_ancestor(*candidate, *protected_dir)) return "这是用户主目录或其上级目录";
        }
    }
    return std::nullopt;
}

void remove_installation(const fs::path& dir) {
    if (const auto reason = removal_refusal(dir)) {
        throw std::runtime_error("拒绝删除 " + dir.u8string() + ": " + *reason);
    }
    remove_tree(dir);
}

std::pair<bool, std::optional<fs::path>> check_and_download_main_program(const ProgressCallback& progress_callback) {
    const fs::path install_path = get_main_program_path();
    const fs::path main_exe = install_path / "Velmora.exe";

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
        throw;
    } catch (const std::exception& e) {
        std::cout << "[删除旧版本失败] " << e.what() << std::endl;
    }

    fs::create_directories(install_path);
    return download_main_program(install_path, progress_callback, server_version);
}

}  // namespace velmora
