#pragma once
#include <filesystem>
#include <string>

namespace velmora {

struct VersionVerdict {
    bool needs_update = false;
    std::string local_version = "未知";
    std::string server_version = "未知";
};

// Where the main program lives, which version it has and whether the service has a newer one.
std::filesystem::path get_main_program_path();
VersionVerdict check_main_program_version(const std::filesystem::path& main_exe);
int _compare_versions(const std::string& version1, const std::string& version2);

}  // namespace velmora
