#pragma once
// The main program's folder as the launcher looks it up (HKEY_LOCAL_MACHINE,
// "Software\Velmora", "MainProgramPath"), for the lifetime of a test.

#include <filesystem>
#include <optional>

#include "test_env.h"

namespace velmora::test {

// Elsewhere than Windows: a JSON file in scratch, named by VELMORA_REGISTRY_FILE.
// On Windows: the registry's 64-bit view, which every process of the machine (or
// Wine prefix) shares; holders in other processes wait for each other, and the
// value is removed at the end.
class ScopedInstallPath {
public:
    explicit ScopedInstallPath(const std::filesystem::path& scratch);
    ~ScopedInstallPath();
    ScopedInstallPath(const ScopedInstallPath&) = delete;
    ScopedInstallPath& operator=(const ScopedInstallPath&) = delete;

    // Names dir as the installation; throws when that cannot be written.
    void set(const std::filesystem::path& dir) const;

private:
    std::filesystem::path file_;
    std::optional<ScopedEnv> env_;
    void* lock_ = nullptr;
};

}  // namespace velmora::test
