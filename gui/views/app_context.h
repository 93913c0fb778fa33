#pragma once
// Where the launcher runs from and what kind of build it is. Filled once at
// program start; tests set it to a directory tree of their own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct AppContext {
    std::filesystem::path launcher_dir;  // directory of the running executable
    bool packaged = false;
    // In a packaged build the directory with the packaged data (its `assets`
    // folder among them); empty when unknown.
    std::optional<std::filesystem::path> resource_dir;
    // Where the main program's version file is looked for: the parent of
    // launcher_dir, then launcher_dir. Empty until established.
    std::vector<std::filesystem::path> version_file_locations;
};

AppContext& app_context();

// From the running executable and the build: packaged when built with
// VELMORA_PACKAGED, its resource directory then being launcher_dir.
AppContext default_app_context();

void establish_version_file_locations(AppContext& context);

// launcher_dir in absolute form with links resolved and no trailing separator.
std::filesystem::path resolved_launcher_dir(const AppContext& context);

}  // namespace velmora
