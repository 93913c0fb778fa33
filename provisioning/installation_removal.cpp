/*
 * Lets a recursive delete run only after the folder has passed a check. remove_installation asks
 * removal_refusal first and reaches remove_tree only when no reason comes back. The check takes
 * the folder and the home directory both as written and with links resolved, and compares them
 * component by component, so neither spelling can hide that the folder holds the home directory.
 */
#include "provisioning/installation_removal.h"

#include <stdexcept>

#ifdef _WIN32
#include <cwchar>
#endif

#include "core/fs/home_dir.h"
#include "core/fs/tree_removal.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

// "/opt/app/" has an empty last component and becomes "/opt/app"; a bare root has no relative
// part, which ends the loop.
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
        // Whole components are compared, so "/home/al" is not above "/home/alice"; an `ancestor`
        // longer than `path` runs off its end and fails.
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
    // Failing to determine the home directory counts as a reason to refuse, whereas a failure to
    // resolve `dir` above leaves as an exception.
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

}  // namespace velmora
