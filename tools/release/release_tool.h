#pragma once
// Making the packages that the reference service serves: full packages of an
// installation tree and patch packages between two trees, byte for byte the
// same for the same trees.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::release {

// Input that cannot be used: a missing or unreadable tree, a bad version.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PackageResult {
    std::filesystem::path file;
    std::size_t files = 0;  // file members
    std::uint64_t size = 0;
};

// The regular files of a tree, relative, "/"-separated, in byte order of their
// UTF-8 names. A "version.txt" at the top is left out: the launcher writes it.
// A tree holding a symbolic link, or anything but files and folders, is an InputError.
std::vector<std::string> tree_files(const std::filesystem::path& tree);

// Files of new_tree that old_tree lacks or holds with other content or another
// executable bit, in the order of tree_files.
std::vector<std::string> changed_files(const std::filesystem::path& old_tree, const std::filesystem::path& new_tree);

// Files of old_tree that new_tree no longer holds (a patch cannot remove them).
std::vector<std::string> removed_files(const std::filesystem::path& old_tree, const std::filesystem::path& new_tree);

// "Velmora-{version}.zip" of the whole tree in releases_dir (created when missing).
PackageResult make_full_package(const std::filesystem::path& tree, const std::string& version,
                                const std::filesystem::path& releases_dir);

// "patch-{from}-to-{to}.zip" with exactly the changed files, in releases_dir.
// Identical trees are an InputError: no patch is needed.
PackageResult make_patch_package(const std::filesystem::path& old_tree, const std::filesystem::path& new_tree,
                                 const std::string& from, const std::string& to,
                                 const std::filesystem::path& releases_dir);

// "velmora-launcher-{version}-{platform}.zip" of a launcher tree (its
// executable, libraries, plugins, assets and licences) in releases_dir. The
// tree must hold the platform's launcher executable at its top.
PackageResult make_launcher_package(const std::filesystem::path& tree, const std::string& version,
                                    const std::string& platform, const std::filesystem::path& releases_dir);

// A sample installation: main_exe copied as "Velmora.exe", the critical files,
// "_internal/qt_app/version.py", and filler so that "_internal" holds more than
// 200 files. Later versions change some files and add a few, never remove any.
struct SampleOptions {
    std::filesystem::path main_exe;
    std::size_t filler_files = 220;
    std::size_t blob_bytes = 8u * 1024u * 1024u;  // one incompressible data file
};
void write_sample_tree(const std::filesystem::path& dir, const std::string& version, const SampleOptions& options);

}  // namespace velmora::release
