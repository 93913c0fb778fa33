// Packages of velmora-release, read back with the launcher's own extraction and checks.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "core/zip/zip_extract.h"
#include "provisioning/downloader.h"
#include "test_env.h"
#include "test_files.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;

namespace {

// Only the owner's execute bit counts; read, write, group and other bits do not affect a
// comparison.
bool executable(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none; }

// Every regular file of a tree with its content and executable bit.
std::map<std::string, std::pair<std::string, bool>> snapshot(const fs::path& tree) {
    // Keys are paths relative to the tree, with forward slashes, so trees in different folders
    // compare equal when their files match. Folders leave no entry, so an empty one goes
    // unnoticed.
    std::map<std::string, std::pair<std::string, bool>> files;
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file())
            files[fs::relative(e.path(), tree).generic_u8string()] = {read_file(e.path()), executable(e.path())};
    return files;
}

// The map iterates in key order, so the names come out sorted by bytes. The patch test relies on
// this when it compares them with the list from changed_files.
std::vector<std::string> names_of(const std::map<std::string, std::pair<std::string, bool>>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    return names;
}

class ReleaseTool : public ::testing::Test {
protected:
    // Each test starts with a small shell script standing in for the main program and blobs
    // limited to 100,000 bytes. The script gets its execute bit here because the tests later look
    // for that bit on the packaged program.
    ReleaseTool() {
        write_file(dir / "sample-main", "#!/bin/sh\necho sample\n");
        fs::permissions(dir / "sample-main", fs::perms(0755));
        options.main_exe = dir / "sample-main";
        options.blob_bytes = 100 * 1000;
    }
    // Each version gets its own folder, such as tree-1.0.0, so two versions can exist side by
    // side. A second call with the same version writes to the same folder again.
    fs::path sample(const std::string& version) {
        fs::path tree = dir / ("tree-" + version);
        velmora::release::write_sample_tree(tree, version, options);
        return tree;
    }
    TempDir dir;
    velmora::release::SampleOptions options;
};

TEST_F(ReleaseTool, AFullPackageInstallsAnIntactExecutableTree) {
    fs::path tree = sample("1.0.0");
    write_file(tree / "version.txt", "1.0.0");  // an installed copy: the launcher's own record stays out
    auto result = velmora::release::make_full_package(tree, "1.0.0", dir / "releases");
    EXPECT_EQ(result.file, dir / "releases" / "Velmora-1.0.0.zip");
    EXPECT_EQ(result.size, fs::file_size(result.file));

    velmora::zip::extract_all(result.file, dir / "install");
    // The record was present while packaging and is removed only now, so the two snapshots match
    // only if the package left it out.
    fs::remove(tree / "version.txt");
    EXPECT_EQ(snapshot(dir / "install"), snapshot(tree));
    EXPECT_TRUE(executable(dir / "install" / "Velmora.exe"));
    EXPECT_FALSE(executable(dir / "install" / "_internal" / "python310.dll"));
    EXPECT_TRUE(velmora::check_installation_integrity(dir / "install", "1.0.0"));
}

TEST_F(ReleaseTool, TheSameTreeGivesTheSameBytes) {
    fs::path tree = sample("1.0.0");
    fs::path copy = dir / "copy";
    fs::copy(tree, copy, fs::copy_options::recursive);
    // Other times, other read bits, another listing order on disk: none of it shows.
    fs::last_write_time(copy / "_internal" / "lib" / "module_003.pyd",
                        fs::file_time_type::clock::now() - std::chrono::hours(9000));
    // Mode 0600 has no execute bit, so the file's content and executable state stay as they were
    // and only read permissions differ.
    fs::permissions(copy / "_internal" / "_ssl.pyd", fs::perms(0600));
    // Deleting and copying the file back may move its entry in the folder listing, which the
    // archive order must not depend on.
    fs::remove(copy / "_internal" / "_queue.pyd");
    fs::copy_file(tree / "_internal" / "_queue.pyd", copy / "_internal" / "_queue.pyd");

    auto a = velmora::release::make_full_package(tree, "1.0.0", dir / "a");
    auto b = velmora::release::make_full_package(copy, "1.0.0", dir / "b");
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two whole archives.
    EXPECT_TRUE(read_file(a.file) == read_file(b.file));
    // Packaging again into a folder that already holds the archive must succeed and give the same
    // bytes, not append to the old file or refuse.
    auto again = velmora::release::make_full_package(tree, "1.0.0", dir / "a");
    EXPECT_TRUE(read_file(again.file) == read_file(b.file));

    velmora::zip::Archive archive(a.file);
    std::vector<std::string> names;
    for (const auto& m : archive.members(dir / "x")) names.emplace_back(m.stored_name());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // In byte order 'V' (0x56) comes before '_' (0x5F), so the program precedes everything under
    // _internal.
    EXPECT_EQ(names.front(), "Velmora.exe");
}

TEST_F(ReleaseTool, APatchOverTheOldTreeGivesTheNewTree) {
    fs::path old_tree = sample("1.0.0"), new_tree = sample("1.1.0");
    // Beyond what the sample changes: an executable bit, a file in a new folder, a non-ASCII name.
    fs::permissions(new_tree / "_internal" / "_ctypes.pyd", fs::perms(0755));
    write_file(new_tree / "_internal" / "new_folder" / "deep" / "x.bin", "new");
    write_file(old_tree / "_internal" / "说明.txt", "旧");
    write_file(new_tree / "_internal" / "说明.txt", "新");

    auto changed = velmora::release::changed_files(old_tree, new_tree);
    auto result = velmora::release::make_patch_package(old_tree, new_tree, "1.0.0", "1.1.0", dir / "releases");
    EXPECT_EQ(result.file.filename(), "patch-1.0.0-to-1.1.0.zip");
    EXPECT_EQ(result.files, changed.size());

    // The patch holds exactly the files that differ.
    auto before = snapshot(old_tree), after = snapshot(new_tree);
    // The expected list is worked out from the snapshots, independently of changed_files, so both
    // that function and the packed archive are checked against it.
    std::vector<std::string> expected;
    // The count test must come first: indexing the map with a missing name would insert an empty
    // entry. Comparing the pair covers content and executable bit, so _ctypes.pyd is listed even
    // if only its mode changed.
    for (const auto& [name, file] : after)
        if (!before.count(name) || before[name] != file) expected.push_back(name);
    fs::path unpacked = dir / "unpacked";
    velmora::zip::extract_all(result.file, unpacked);
    EXPECT_EQ(names_of(snapshot(unpacked)), expected);
    EXPECT_EQ(changed, expected);
    // Integer division rounds down: with 205 files in the new tree, at most 19 may be in the
    // patch.
    EXPECT_LT(expected.size(), after.size() / 10);  // a patch, not a copy

    // The patch goes over a copy, which leaves old_tree untouched. Since the patch carries only
    // files present in the new tree, the final comparison also shows that the old tree had no file
    // that the new one lacks.
    fs::path installed = dir / "installed";
    fs::copy(old_tree, installed, fs::copy_options::recursive);
    velmora::zip::extract_all(result.file, installed);
    EXPECT_EQ(snapshot(installed), after);
}

TEST_F(ReleaseTool, RefusesWhatItCannotPackage) {
    fs::path tree = sample("1.0.0");
    using velmora::release::InputError;
    EXPECT_THROW(velmora::release::make_full_package(dir / "missing", "1.0.0", dir / "r"), InputError);
    // Two numeric parts are enough for a version; three are not required.
    EXPECT_NO_THROW(velmora::release::make_full_package(tree, "1.0", dir / "r"));
    // These cover an empty version, an empty part, a trailing dot, a letter prefix, path
    // separators and a trailing space. The version becomes part of the package's file name, so a
    // separator in it would change where the file goes.
    for (const char* bad : {"", "1..0", "1.0.", "v1.0", "1.0/../x", "1.0 "})
        EXPECT_THROW(velmora::release::make_full_package(tree, bad, dir / "r"), InputError) << bad;
    // This tree has the _internal folder but no main program, which is enough to refuse it.
    fs::create_directories(dir / "no-exe" / "_internal");
    EXPECT_THROW(velmora::release::make_full_package(dir / "no-exe", "1.0.0", dir / "r"), InputError);
    // The launcher's staging folder is no member name, in any case.
    fs::copy(tree, dir / "staged", fs::copy_options::recursive);
    velmora::test::write_file(dir / "staged" / ".Velmora-Staging" / "x", "x");
    EXPECT_THROW(velmora::release::make_full_package(dir / "staged", "1.0.0", dir / "r"), InputError);
    // Identical trees need no patch.
    EXPECT_THROW(velmora::release::make_patch_package(tree, tree, "1.0.0", "1.0.1", dir / "r"), InputError);
    // The trees do differ here, so the refusal comes from the equal version numbers alone.
    EXPECT_THROW(velmora::release::make_patch_package(tree, sample("1.1.0"), "1.0.0", "1.0.0", dir / "r"), InputError);
}

TEST_F(ReleaseTool, ALauncherPackageHoldsItsTreeAndNeedsThePlatformsExecutable) {
    const fs::path tree = dir / "launcher";
    write_file(tree / "velmora-launcher.exe", "MZ launcher");
    write_file(tree / "Qt5Core.dll", "qt");
    write_file(tree / "platforms" / "qwindows.dll", "plugin");
    write_file(tree / "qt.conf", "[Paths]\n");
    auto result = velmora::release::make_launcher_package(tree, "1.0.1", "win64", dir / "releases");
    EXPECT_EQ(result.file, dir / "releases" / "velmora-launcher-1.0.1-win64.zip");
    EXPECT_EQ(result.files, 4u);
    velmora::zip::extract_all(result.file, dir / "out");
    EXPECT_EQ(snapshot(dir / "out"), snapshot(tree));

    using velmora::release::InputError;
    // The Windows tree is no Linux launcher, and the platform is one of the two.
    EXPECT_THROW(velmora::release::make_launcher_package(tree, "1.0.1", "linux", dir / "r"), InputError);
    // Platform names are matched exactly, including case, so "Win64" is refused although "win64"
    // is accepted.
    for (const char* bad : {"", "win32", "Win64", "linux/../x"})
        EXPECT_THROW(velmora::release::make_launcher_package(tree, "1.0.1", bad, dir / "r"), InputError) << bad;
    EXPECT_THROW(velmora::release::make_launcher_package(tree, "1.0.1-beta", "win64", dir / "r"), InputError);
    EXPECT_THROW(velmora::release::make_launcher_package(dir / "missing", "1.0.1", "win64", dir / "r"), InputError);
    // Only refused calls were given this folder, so its absence shows that input is checked before
    // any output folder is made.
    EXPECT_FALSE(fs::exists(dir / "r"));
}

#ifndef _WIN32
// A link in the tree is refused by name, whether it names a file (whose bytes
// may lie outside the tree) or a folder (which would be left out), and no
// package is written; a patch to such a tree is refused too.
TEST_F(ReleaseTool, RefusesATreeHoldingALink) {
    const fs::path old_tree = sample("1.0.0");
    // Relative targets resolve from _internal, where the link sits. The first names the main
    // program, the second the folder holding the link itself, and the third a file outside the
    // tree.
    for (const char* target : {"../Velmora.exe", "../_internal", "/etc/hostname"}) {
        const fs::path tree = sample("1.1.0");
        fs::create_symlink(target, tree / "_internal" / "linked");
        // Both package kinds run against the same linked tree. Only the new tree of the patch has
        // the link; old_tree stays plain.
        for (const auto& make : std::vector<std::function<void()>>{
                 [&] { velmora::release::make_full_package(tree, "1.1.0", dir / "r"); },
                 [&] { velmora::release::make_patch_package(old_tree, tree, "1.0.0", "1.1.0", dir / "r"); }}) {
            try {
                make();
                ADD_FAILURE() << "packed a link to " << target;
            } catch (const velmora::release::InputError& e) {
                // The message must give the link's path relative to the tree, so the user can find
                // the entry to remove.
                EXPECT_NE(std::string(e.what()).find("symbolic link, _internal/linked"), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(dir / "r" / "Velmora-1.1.0.zip")) << target;
        EXPECT_FALSE(fs::exists(dir / "r" / "patch-1.0.0-to-1.1.0.zip")) << target;
        // The next round builds its tree at the same path, and create_symlink would fail on a
        // leftover link. remove_all deletes the link itself and does not follow it to its target.
        fs::remove_all(tree);
    }
}
#endif

}  // namespace
