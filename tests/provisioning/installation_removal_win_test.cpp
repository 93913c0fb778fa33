/*
 * Checks that deleting an installation gets through what is hard to delete on Windows and leaves
 * alone what must stay. The fixture lays out a scratch user profile and points USERPROFILE at it,
 * so refusals are judged against that folder and not the real one. For the link test,
 * linked_installation has make_junction create a folder link, or falls back on an installation
 * prepared beforehand. The other removal tests cover read-only files, over-long paths, a missing
 * folder and folders that must be refused. A separate check of screen scaling closes the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows_support.h"  // windows.h first

#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/fs/tree_removal.h"
#include "core/os/high_dpi.h"
#include "provisioning/installation_removal.h"

namespace fs = std::filesystem;

namespace velmora::test {
namespace {
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// The mount-point form of a reparse buffer, as FSCTL_SET_REPARSE_POINT takes it.
struct MountPointBuffer {
    DWORD tag;
    // Counts the bytes after the first eight, which are tag, data_length and reserved.
    WORD data_length;
    WORD reserved;
    // Offsets and lengths are in bytes, measured from the start of paths; the lengths leave out
    // the terminating null.
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    WCHAR paths[1024];
};

// Makes `link` a junction to the folder `target`.
bool make_junction(const fs::path& link, const fs::path& target) {
    // The reparse point is set on an existing empty folder, so the folder comes first. An existing
    // `link` makes this fail.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // Zeroing the buffer also supplies the null after each path, since the copies below leave the
    // terminators out.
    MountPointBuffer buffer{};
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.substitute_offset = 0;
    buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(WCHAR));
    buffer.print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(buffer.paths, substitute.c_str(), buffer.substitute_length);
    std::memcpy(reinterpret_cast<char*>(buffer.paths) + buffer.print_offset, print.c_str(), buffer.print_length);
    // For the target C:\t the substitute name takes 16 bytes, the print name starts at 18 and
    // takes 8, so this is 8 + 18 + 8 + 2 = 36, and 44 bytes go to DeviceIoControl.
    buffer.data_length =
        static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset + buffer.print_length + sizeof(WCHAR));
    // Backup semantics are needed to open a folder at all; the reparse flag opens the link itself
    // and not its target.
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, buffer.data_length + 8, nullptr, 0,
                                    &returned, nullptr);
    CloseHandle(handle);
    return ok != FALSE;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The members are initialised in this order, and each later one builds on an earlier one: scratch,
// then the home in it, then the installation below that home. The fixture itself does not create
// the home or installation folder.
class InstallationRemovalTest : public ::testing::Test {
protected:
    ScratchDir scratch{"删除"};
    fs::path home = scratch.path() / L"用户";
    fs::path install = home / "AppData" / "Local" / "Velmora" / "MainProgram";
    ScopedEnv profile{L"USERPROFILE", home.wstring()};
};

// An installation with a link to a folder outside it in "_internal", and that
// folder with "keep.txt" in it. Wine makes no junctions; there scripts/test-windows.sh
// prepares such an installation with a folder link made on the Unix side, which
// Windows programs see as a reparse point all the same.
struct LinkedInstallation {
    fs::path install, outside;
    bool prepared_by_the_script = false;
};

// Returns an empty `install` when there is neither a junction nor a prepared installation, which
// the caller has to check. A prepared one must have its outside folder beside it, under the name
// "outside".
LinkedInstallation linked_installation(const fs::path& install, const fs::path& scratch) {
    const fs::path outside = scratch / L"外面";
    write(outside / "keep.txt", "keep");
    write(install / "_internal" / "a.dll", "a");
    if (make_junction(install / "_internal" / "link", outside)) return {install, outside};
    // With no buffer the call returns the size including the null, or 0 when the variable is
    // unset. The second call returns the length without the null, so a value of 10 characters
    // gives 11, then 10, and the resize drops the extra one.
    const DWORD needed = GetEnvironmentVariableW(L"VELMORA_TEST_LINKED_INSTALL", nullptr, 0);
    if (needed == 0) return {};
    std::wstring prepared(needed, L'\0');
    prepared.resize(GetEnvironmentVariableW(L"VELMORA_TEST_LINKED_INSTALL", prepared.data(), needed));
    return {prepared, fs::path(prepared).parent_path() / "outside", true};
}

TEST_F(InstallationRemovalTest, AFolderLinkInsideIsRemovedAndWhatItPointsToStays) {
    const LinkedInstallation linked = linked_installation(install, scratch.path());
    ASSERT_FALSE(linked.install.empty()) << "no junction and no prepared installation";
    // These attributes belong to the link and not to its target, so the reparse bit shows here.
    const DWORD attributes = GetFileAttributesW((linked.install / "_internal" / "link").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // Reading through the link proves that it works; with a dead link, the survival of "keep.txt"
    // would prove nothing.
    ASSERT_EQ(read_file(linked.install / "_internal" / "link" / "keep.txt"), "keep");

    try {
        remove_installation(linked.install);
    } catch (const fs::filesystem_error&) {
        // Wine can remove no Unix link through Windows calls; what counts is that it was not entered.
        if (!linked.prepared_by_the_script) throw;
    }
    EXPECT_EQ(read_file(linked.outside / "keep.txt"), "keep");
    // Holds even when the removal threw on a prepared link: the ordinary files beside it must be
    // gone.
    EXPECT_FALSE(fs::exists(linked.install / "_internal" / "a.dll"));
    if (!linked.prepared_by_the_script) {
        EXPECT_FALSE(fs::exists(linked.install));
    }
}

TEST_F(InstallationRemovalTest, ReadOnlyFilesAndPathsBeyondMaxPathGoToo) {
    write(install / "Velmora.exe", "exe");
    // DeleteFileW refuses a file with this attribute, so a plain delete would stop here.
    SetFileAttributesW((install / "Velmora.exe").c_str(), FILE_ATTRIBUTE_READONLY);
    // Deeper than MAX_PATH: made through the extended-length form.
    std::wstring deep = L"\\\\?\\" + fs::absolute(install).wstring();
    // Twelve levels of 31 characters add 372 to the path, well past the 260 of MAX_PATH.
    // CreateDirectoryW makes one level per call, so the loop goes down step by step.
    for (int i = 0; i < 12; ++i) {
        deep += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_GT(deep.size(), 300u);
    HANDLE file = CreateFileW((deep + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    remove_installation(install);
    EXPECT_FALSE(fs::exists(install));
    // The removal ends at the installation folder and does not tidy up its parents.
    EXPECT_TRUE(fs::exists(install.parent_path()));
}

TEST_F(InstallationRemovalTest, AMissingFolderIsNoFailure) { EXPECT_NO_THROW(remove_tree(install / "missing")); }

TEST_F(InstallationRemovalTest, RefusesDriveRootsAndTheProfileInAnyCase) {
    fs::create_directories(install);
    // Windows paths ignore case, so the upper-case spelling names the same profile and must be
    // refused as well.
    const std::wstring upper = [&] {
        std::wstring text = home.wstring();
        for (wchar_t& c : text) c = static_cast<wchar_t>(towupper(c));
        return text;
    }();
    // Besides drive roots, this covers the profile with a trailing backslash, reached through
    // "..", and the folder that contains it.
    for (const fs::path& refused : {fs::path(L"C:\\"), fs::path(L"c:"), fs::path(L"C:\\."), home, fs::path(upper),
                                    fs::path(home.wstring() + L"\\"), home / L"文档" / "..", scratch.path()}) {
        EXPECT_TRUE(removal_refusal(refused).has_value()) << refused.u8string();
    }
    EXPECT_FALSE(removal_refusal(install).has_value());
    // Shares its leading text with the profile folder but is a sibling of it, so comparing the
    // paths as plain text prefixes would wrongly refuse it.
    EXPECT_FALSE(removal_refusal(scratch.path() / L"用户2").has_value());
    EXPECT_THAT([&] { remove_installation(home); },
                ThrowsMessage<std::runtime_error>(HasSubstr("拒绝删除 " + home.u8string() + ": 这是用户主目录")));
    // The refusal has to come before anything is deleted, so the installation inside the profile
    // is still there.
    EXPECT_TRUE(fs::exists(install));
}

TEST(HighDpiTest, TheApplicationScalesWithTheScreen) { EXPECT_TRUE(scales_with_screen()); }

}  // namespace
}  // namespace velmora::test
