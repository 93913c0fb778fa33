#pragma once
// Helpers shared by the Windows tests: scratch folders, registry values and
// environment variables that are put back when a test ends, and file contents.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& wide);

// A fresh folder under the temporary directory, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& utf8_name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt removes) one environment variable; the old value comes back on destruction.
class ScopedEnv {
public:
    ScopedEnv(const std::wstring& name, const std::optional<std::wstring>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Registry writes in the 64-bit view; each throws std::runtime_error on failure.
void set_registry_value(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type, const void* data,
                        DWORD size);
void set_registry_text(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text,
                       DWORD type = REG_SZ);
void set_registry_dword(HKEY root, const std::wstring& key, const std::wstring& name, DWORD value);
void delete_registry_tree(HKEY root, const std::wstring& key);

// All bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// The folder of the running test executable.
std::filesystem::path executable_dir();

}  // namespace velmora::test
