// The delta's staging folder on Windows: made anew whatever had its name, hidden,
// and a file in it is created only where nothing is, never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs/fresh_folder.h"
#include "core/zip/extract_files.h"
#include "windows_support.h"

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

// Binary mode keeps line breaks as given, and the stream closes on return, so the caller can read
// or replace the file at once.
void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Makes `link` a symbolic link to `target`; false where none can be made (Wine
// answers success and makes nothing).
bool make_link(const fs::path& link, const fs::path& target, DWORD flags) {
    // The extra flag asks Windows to allow the link without elevation, which works where developer
    // mode is on.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return false;
    // Reads the attributes of the link itself and not of its target, which is how a reported
    // success that made nothing is noticed.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(FreshFolderTest, IsMadeAnewAndHiddenWhateverHadItsName) {
    ScratchDir install("安装");
    const fs::path staging = install.path() / ".velmora-staging";
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& staging);
    } const cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"a file",
         [](const fs::path& s) {
             write(s, "left over");
             SetFileAttributesW(s.c_str(), FILE_ATTRIBUTE_READONLY);
         }},
        {"a folder of a stopped run",
         [](const fs::path& s) {
             fs::create_directories(s / "deep");
             write(s / "0", "half a file");
             write(s / "deep" / "1", "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(staging);
        make_fresh_folder(staging);
        const DWORD attributes = GetFileAttributesW(staging.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so without this stop the directory and hidden
        // checks below would pass for a missing folder.
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
        EXPECT_FALSE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_TRUE(fs::is_empty(staging));
    }
    // The parent folder must exist; it is not created on the way.
    EXPECT_THROW(make_fresh_folder(install.path() / L"缺少" / ".velmora-staging"), std::runtime_error);
}

TEST(FreshFolderTest, ALinkAtItsNameIsRemovedAndNotEntered) {
    ScratchDir scratch("链接");
    const fs::path outside = scratch.path() / "outside", staging = scratch.path() / ".velmora-staging";
    fs::create_directories(outside);
    write(outside / "0", "keep");
    // Without a real link the checks below would prove nothing, so the test is skipped and not
    // passed.
    if (!make_link(staging, outside, SYMBOLIC_LINK_FLAG_DIRECTORY)) GTEST_SKIP() << "no folder link can be made here";
    make_fresh_folder(staging);
    // A reparse point here would mean that the link was kept and the folder behind it used.
    EXPECT_FALSE(GetFileAttributesW(staging.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(fs::is_empty(staging));
    // Clearing the name must remove the link alone and leave the folder behind it as it was.
    EXPECT_EQ(read_file(outside / "0"), "keep");
}

TEST(FreshFolderTest, ATemporaryIsCreatedOnlyWhereNothingIs) {
    ScratchDir install("安装");
    const fs::path staging = install.path() / ".velmora-staging";
    make_fresh_folder(staging);
    zip::OutputFile first;
    ASSERT_TRUE(first.create_new((staging / "0").c_str()));
    first.write("rebuilt", 7);
    // Closing first puts the bytes on disk and drops the handle, so the next attempt fails because
    // the file exists and not because it is open.
    first.close();
    zip::OutputFile again;
    EXPECT_FALSE(again.create_new((staging / "0").c_str()));  // CREATE_NEW: never over a file
    EXPECT_EQ(read_file(staging / "0"), "rebuilt");

    const fs::path victim = install.path() / "victim.txt";
    write(victim, "keep");
    // Where no file link can be made this part is left out, while the checks above still count.
    // The 0 asks for a link to a file, not to a folder.
    if (make_link(staging / "1", victim, 0)) {
        zip::OutputFile through;
        EXPECT_FALSE(through.create_new((staging / "1").c_str()));  // a link is no place to write
        // Creation through the link must fail before the target is opened for writing, so its text
        // stays.
        EXPECT_EQ(read_file(victim), "keep");
    }
}

}  // namespace
}  // namespace velmora::test
