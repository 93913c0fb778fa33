/*
 * Runs the chosen version as a child process and judges it afterwards by its exit status and the
 * saved state. Each round calls choose_version, waits for the child, then reads the state again; a
 * restart status or a trial still unconfirmed leads to another choice. An empty result tells the
 * caller to run the installed launcher itself.
 */
#include "provisioning/launcher_start.h"

#include <iostream>

#include "core/os/child_process.h"
#include "core/text/error_text.h"
#include "provisioning/launcher_versions.h"

namespace velmora::launcher {

namespace {
// Each round starts a version or ends; a version that keeps asking for a restart gives up its turn.
constexpr int kMaxRounds = 8;
}  // namespace

std::optional<int> hand_over(const std::filesystem::path& root, const std::string& installed_version,
                             const std::vector<std::string>& arguments) {
    try {
        for (int round = 0; round < kMaxRounds; ++round) {
            const auto version = choose_version(root, installed_version);
            if (!version) return std::nullopt;
            const int status = process::run_and_wait(version_dir(root, *version) / executable_name(), arguments);
            // Read afresh because the child may have confirmed itself meanwhile: it is then no
            // longer the trial, and its status is returned even when nonzero, unless it is
            // kRestartStatus.
            const VersionState after = read_state(root);
            if (status == kRestartStatus || after.trial == version) {
                if (after.trial == version)
                    std::cout << "[启动器更新] 版本 " << *version << " 未能正常启动 (状态 " << status << ")"
                              << std::endl;
                continue;
            }
            return status;
        }
        std::cout << "[启动器更新] 版本切换次数过多，启动安装的版本" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "[启动器更新] 无法启动更新的版本，启动安装的版本: " << log_text(e) << std::endl;
    }
    return std::nullopt;
}

}  // namespace velmora::launcher
