/*
 * Keeps the record of which launcher version is current, on trial or bad, and decides from it
 * which one starts. A version enters through put_on_trial, has each start counted by
 * choose_version, and leaves the trial either through confirm_version or by using up its starts.
 * These three read, change and rewrite the state file under the versions lock, so that launchers
 * running side by side do not lose each other's changes. Versions are checked as dotted decimals
 * when read from the file, because they are turned into folder names.
 */
#include "provisioning/launcher_versions.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.h"
#include "core/fs/tree_removal.h"
#include "core/text/error_text.h"
#include "provisioning/version_check.h"

namespace fs = std::filesystem;

namespace velmora::launcher {
namespace {

constexpr const char* kStateName = "launcher-versions.json";
// Inside the installation, which an update never removes, so that it goes with the uninstaller.
constexpr const char* kLockName = "launcher-versions.lock";
// Version folders, staging folders and downloaded packages share this prefix, which is how
// confirm_version finds them all; the state and lock files must not begin with it.
constexpr const char* kPrefix = "app-";
constexpr const char* kStagingSuffix = ".staging";
constexpr std::uintmax_t kMaxStateBytes = 64 * 1024;
constexpr std::size_t kMaxVersionLength = 64;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool is_dotted_decimal(const std::string& text) {
    if (text.empty() || text.size() > kMaxVersionLength) return false;
    // True just after a digit, so a dot needs a digit before it and the text must end in one:
    // "1.20.3" passes, while ".1", "1..2" and "1." fail. Path separators can never pass.
    bool digit_before = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9')
            digit_before = true;
        else if (c == '.' && digit_before)
            digit_before = false;
        else
            return false;
    }
    return digit_before;
}

namespace {

// The version a name "app-{version}" stands for.
std::optional<std::string> version_of_folder(const std::string& name) {
    if (!starts_with(name, kPrefix)) return std::nullopt;
    std::string version = name.substr(std::char_traits<char>::length(kPrefix));
    // "app-1.4.0" gives "1.4.0", but "app-1.4.0.staging" fails at the "s", so a staging folder is
    // never taken for a version.
    if (!is_dotted_decimal(version)) return std::nullopt;
    return version;
}

std::optional<std::string> text_of(const nlohmann::json& value, const char* name) {
    if (!value.contains(name) || !value[name].is_string()) return std::nullopt;
    std::string text = value[name].get<std::string>();
    // A value of any other form reads as absent, so an edited state file cannot lead to a path
    // outside the version folders.
    if (!is_dotted_decimal(text)) return std::nullopt;
    return text;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return;
    // Cleanup is not worth failing a start for: an exception from the removal becomes a diagnostic
    // line and the leftover stays.
    try {
        if (fs::is_directory(status))
            remove_tree(path);
        else
            fs::remove(path, ec);
    } catch (const std::exception& e) {
        std::cout << "[启动器更新] 无法删除 " << path.u8string() << ": " << log_text(e) << std::endl;
    }
}

}  // namespace

const char* platform_name() {
#ifdef _WIN32
    return "win64";
#else
    return "linux";
#endif
}

const char* executable_name() {
#ifdef _WIN32
    return "velmora-launcher.exe";
#else
    return "velmora-launcher";
#endif
}

bool VersionState::is_bad(const std::string& version) const {
    return std::find(bad.begin(), bad.end(), version) != bad.end();
}

Placement placement_of(const fs::path& executable_dir) {
    std::error_code ec;
    const std::string name = executable_dir.filename().u8string();
    const auto version = version_of_folder(name);
    // With a launcher in "/opt/v", the folder "/opt/v/app-1.4.0" gives root "/opt/v" and version
    // "1.4.0"; without one there, the folder is its own root, whatever its name.
    if (version && fs::is_regular_file(executable_dir.parent_path() / executable_name(), ec))
        return {executable_dir.parent_path(), version};
    return {executable_dir, std::nullopt};
}

fs::path version_dir(const fs::path& root, const std::string& version) { return root / fs::u8path(kPrefix + version); }

fs::path staging_dir(const fs::path& root, const std::string& version) {
    return root / fs::u8path(kPrefix + version + kStagingSuffix);
}

HeldLock lock_versions(const fs::path& root) { return take_lock(root / kLockName, nullptr); }

VersionState read_state(const fs::path& root) {
    VersionState state;
    const fs::path file = root / kStateName;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A missing file ends here silently, as it is normal before the first update; an oversized one
    // is not read at all.
    if (ec || size > kMaxStateBytes) return state;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions switched off, broken JSON gives a discarded value, which is not an object
    // and so falls into the branch below.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) {
        std::cout << "[启动器更新] 版本记录无法读取，启动安装的版本: " << file.u8string() << std::endl;
        return state;
    }
    state.current = text_of(value, "current");
    state.trial = text_of(value, "trial");
    if (state.trial && value.contains("trial_starts") && value["trial_starts"].is_number_unsigned())
        state.trial_starts = static_cast<int>(std::min<std::uint64_t>(value["trial_starts"].get<std::uint64_t>(), 100));
    if (value.contains("bad") && value["bad"].is_array())
        for (const auto& v : value["bad"])
            if (v.is_string() && is_dotted_decimal(v.get<std::string>())) state.bad.push_back(v.get<std::string>());
    return state;
}

void write_state(const fs::path& root, const VersionState& state) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    if (state.current) value["current"] = *state.current;
    if (state.trial) {
        value["trial"] = *state.trial;
        value["trial_starts"] = state.trial_starts;
    }
    value["bad"] = state.bad;
    write_file_atomically(root / kStateName, value.dump(2) + "\n");
}

bool is_complete(const fs::path& root, const std::string& version) {
    std::error_code ec;
    return fs::is_regular_file(version_dir(root, version) / executable_name(), ec);
}

std::optional<std::string> choose_version(const fs::path& root, const std::string& installed_version) {
    std::error_code ec;
    // Nothing to choose from, nothing to lock: an installation that never updated itself stays as it was.
    if (!fs::exists(root / kStateName, ec)) return std::nullopt;
    const HeldLock lock = lock_versions(root);
    VersionState state = read_state(root);
    auto newer = [&](const std::optional<std::string>& version) {
        return version && _compare_versions(*version, installed_version) > 0;
    };
    // A trial whose folder is incomplete, that is already bad, or that is no newer than the
    // installed launcher is dropped without being added to the bad list.
    if (state.trial && (!is_complete(root, *state.trial) || state.is_bad(*state.trial) || !newer(state.trial))) {
        state.trial.reset();
        state.trial_starts = 0;
        write_state(root, state);
    }
    // With a limit of 2, the first two choices raise the count to 1 and 2; the third finds 2 and
    // gives the version up.
    if (state.trial && state.trial_starts >= kMaxTrialStarts) {
        const std::string failed = *state.trial;
        std::cout << "[启动器更新] 版本 " << failed << " 启动 " << state.trial_starts << " 次均未成功，回到版本 "
                  << state.current.value_or("（安装的版本）") << "，不再尝试该版本" << std::endl;
        state.bad.push_back(failed);
        state.trial.reset();
        state.trial_starts = 0;
        // Saved before the folder is removed, so a stop in between leaves only an unused folder
        // and not a trial that could start again.
        write_state(root, state);
        if (state.current != failed) remove_quietly(version_dir(root, failed));
    }
    if (state.trial) {
        // Counted and saved before the version starts, so that a crash or kill during startup
        // still uses up a start. If saving fails, the exception prevents an uncounted start.
        ++state.trial_starts;
        write_state(root, state);
        return state.trial;
    }
    // An installed launcher of the same or a later version wins over the current one, for instance
    // after a reinstall.
    if (newer(state.current) && is_complete(root, *state.current)) return state.current;
    return std::nullopt;
}

void confirm_version(const fs::path& root, const std::string& version) {
    // Declared outside the try block so that the lock lasts through the state change and the sweep
    // below.
    HeldLock lock;
    try {
        lock = lock_versions(root);
    } catch (const std::exception& e) {
        std::cout << "[启动器更新] 无法记录版本 " << version << " 的正常启动: " << log_text(e) << std::endl;
        return;
    }
    VersionState state = read_state(root);
    if (state.trial == version) {
        state.current = version;
        state.trial.reset();
        state.trial_starts = 0;
        try {
            // Must succeed before the sweep: otherwise the previous version's folder would be
            // deleted while the state still names it as current.
            write_state(root, state);
        } catch (const std::exception& e) {
            // Unconfirmed, the version counts as failed after its starts; the one before it stays.
            std::cout << "[启动器更新] 无法记录版本 " << version << " 的正常启动: " << log_text(e) << std::endl;
            return;
        }
        std::cout << "[启动器更新] 版本 " << version << " 已正常启动" << std::endl;
    } else if (state.current != version) {
        // A version that is neither on trial nor current must not sweep, as it would delete the
        // folders of those that are.
        return;
    }
    std::error_code ec;
    // Gathered first and removed afterwards, because changing a directory while iterating over it
    // may or may not show in the iteration.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        if (!starts_with(name, kPrefix) || name == version_dir(root, version).filename().u8string()) continue;
        leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) remove_quietly(path);
}

void put_on_trial(const fs::path& root, const std::string& version) {
    const HeldLock lock = lock_versions(root);
    VersionState state = read_state(root);
    // Replaces any earlier trial and starts its count at zero; the current version and the bad
    // list are carried over as read.
    state.trial = version;
    state.trial_starts = 0;
    write_state(root, state);
}

}  // namespace velmora::launcher
