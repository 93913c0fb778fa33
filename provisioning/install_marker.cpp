#include "provisioning/install_marker.h"

#include <system_error>

#include "core/fs/atomic_file.h"
#include "core/fs/tree_removal.h"
#include "core/text/error_text.h"

namespace velmora {

std::filesystem::path unfinished_marker(const std::filesystem::path& install_path) {
    return install_path / kUnfinishedMarkerName;
}

bool is_unfinished(const std::filesystem::path& install_path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(unfinished_marker(install_path), error);
    // A marker that cannot be looked at is taken as present: starting a half-written program is the worse mistake.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) return true;
    return std::filesystem::exists(status);
}

void mark_unfinished(const std::filesystem::path& install_path, const std::string& version) {
    std::filesystem::create_directories(install_path);
    // A folder (or a link) of the marker's name counts as the marker; it is replaced by the file.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(unfinished_marker(install_path), error)))
        remove_tree(unfinished_marker(install_path));
    write_file_durably(unfinished_marker(install_path), "installing " + version + "\n");
}

void mark_finished(const std::filesystem::path& install_path) {
    flush_to_disk(install_path);
    const std::filesystem::path marker = unfinished_marker(install_path);
    std::error_code error;
    std::error_code ignored;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(marker, ignored))) {
        // A folder in the marker's place goes with what it holds.
        try {
            remove_tree(marker);
        } catch (const std::filesystem::filesystem_error& e) {
            error = e.code();
        }
    } else {
        std::filesystem::remove(marker, error);
    }
    if (error) {
        throw DetailedError("无法删除安装未完成标记 " + marker.u8string() + ": " + system_error_text(error),
                            error.message());
    }
}

}  // namespace velmora
