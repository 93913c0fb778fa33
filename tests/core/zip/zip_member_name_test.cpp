/*
 * Checks how a name stored in an archive becomes a relative path below the destination, and which
 * paths count as lying in the staging folder. A table drives the first check: a row holds the
 * stored name and one expected result for Windows and one for other systems, and the build picks
 * between them. Besides comparing with the table, the test body checks the general rule that no
 * root and no "." or ".." part remains, so a wrong row cannot hide a breach. The staging check
 * runs through one list of paths inside and one of paths outside.
 */
#include <gtest/gtest.h>

#include "core/zip/zip_member_name.h"

namespace {

struct NameCase {
    const char* name;
    const char* stored;
    const char* posix;  // expected, "/" between parts; "" when nothing remains
    // Differs from the other result where Windows forbids something: reserved characters become
    // "_", dots and blanks at the end of a part are cut, and device names get "_" in front.
    const char* windows;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.stored << '"'; }

class SafeMemberPath : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeMemberPath, MakesTheNameRelative) {
    const NameCase& c = GetParam();
#ifdef _WIN32
    const std::string expected = c.windows;
#else
    const std::string expected = c.posix;
#endif
    const std::filesystem::path result = velmora::zip::safe_member_path(c.stored);
    // The generic form uses "/" on both systems, so one spelling of the expected value is enough.
    EXPECT_EQ(result.generic_u8string(), expected) << "stored name: " << c.stored;
    EXPECT_FALSE(result.is_absolute());
    EXPECT_FALSE(result.has_root_name());
    for (const auto& part : result) {
        EXPECT_NE(part.u8string(), "..");
        EXPECT_NE(part.u8string(), ".");
    }
}

// A ".." part is dropped and not resolved: "a/../../b" gives "a/b", since taking the steps
// literally would lead out of the folder. A drive goes, and so do the server and share of a
// network path. In "1:x" the digit is no drive letter, so the colon is treated as a reserved
// character and Windows gets "1_x".
INSTANTIATE_TEST_SUITE_P(
    Names, SafeMemberPath,
    ::testing::Values(
        NameCase{"plain_name", "Velmora.exe", "Velmora.exe", "Velmora.exe"},
        NameCase{"nested_name", "_internal/qt_app/version.py", "_internal/qt_app/version.py",
                 "_internal/qt_app/version.py"},
        NameCase{"backslashes", "a\\b\\c.txt", "a/b/c.txt", "a/b/c.txt"},
        NameCase{"trailing_slash", "dir/", "dir", "dir"}, NameCase{"parent_step", "../x", "x", "x"},
        NameCase{"two_parent_steps", "../../etc/passwd", "etc/passwd", "etc/passwd"},
        NameCase{"parent_steps_inside", "a/../../b", "a/b", "a/b"},
        NameCase{"backslash_parent_steps", "..\\..\\x", "x", "x"},
        NameCase{"absolute", "/abs/file", "abs/file", "abs/file"},
        NameCase{"backslash_absolute", "\\abs\\file", "abs/file", "abs/file"},
        NameCase{"dot_and_empty_parts", "a/./b//c", "a/b/c", "a/b/c"},
        NameCase{"drive_letter", "C:/Windows/x", "Windows/x", "Windows/x"}, NameCase{"drive_relative", "c:x", "x", "x"},
        NameCase{"drive_and_parent_step", "C:\\a\\..\\b", "a/b", "a/b"},
        NameCase{"unc_path", "//server/share/a/b", "a/b", "a/b"},
        NameCase{"backslash_unc_path", "\\\\server\\share\\a", "a", "a"},
        NameCase{"long_unc_path", "//?/UNC/server/share/a", "a", "a"},
        NameCase{"long_drive_path", "\\\\?\\C:\\a", "a", "a"}, NameCase{"device_path", "//./C:/a", "a", "a"},
        NameCase{"server_only", "//server", "", ""}, NameCase{"empty", "", "", ""}, NameCase{"dot", ".", "", ""},
        NameCase{"dot_dot", "..", "", ""}, NameCase{"root", "/", "", ""}, NameCase{"drive_only", "C:", "", ""},
        NameCase{"only_dots", "./../.", "", ""}, NameCase{"colon", "a/b:c", "a/b:c", "a/b_c"},
        NameCase{"digit_colon", "1:x", "1:x", "1_x"},
        NameCase{"reserved_characters", "a<b>|\"?*.txt", "a<b>|\"?*.txt", "a_b_____.txt"},
        NameCase{"trailing_dots_and_blanks", "name. . /file ", "name. . /file ", "name/file"},
        NameCase{"dots_and_blank_part", "... /x", "... /x", "x"}, NameCase{"trailing_dots_part", "a/...", "a/...", "a"},
        NameCase{"dots_inside_names", "..a/b..", "..a/b..", "..a/b"},
        NameCase{"chinese", "中文/文件.txt", "中文/文件.txt", "中文/文件.txt"},
        NameCase{"device_name_nul", "a/NUL", "a/NUL", "a/_NUL"},
        NameCase{"device_name_with_extension", "con.txt", "con.txt", "_con.txt"},
        NameCase{"device_name_with_blank", "lib/Com1 .log", "lib/Com1 .log", "lib/_Com1 .log"},
        NameCase{"device_name_folder", "LPT9/x", "LPT9/x", "_LPT9/x"},
        NameCase{"not_device_names", "COM0/CONSOLE/nulx", "COM0/CONSOLE/nulx", "COM0/CONSOLE/nulx"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(StagingFolder, NoMemberMayLieInIt) {
    using velmora::zip::in_staging_folder;
    // Case is ignored, and so are dots and blanks at the end of the folder's name, because Windows
    // opens the same folder for all these spellings. The test expects this on other systems too.
    for (const char* inside : {".velmora-staging", ".velmora-staging/0", ".VELMORA-STAGING/x/y", ".velmora-staging./0",
                               ".velmora-staging /0"})
        EXPECT_TRUE(in_staging_folder(std::filesystem::u8path(inside))) << inside;
    // The first part has to match as a whole: the same name deeper down, a longer or shorter name
    // and the empty path are all outside.
    for (const char* outside :
         {"velmora-staging/0", "_internal/.velmora-staging/0", ".velmora-staging-x/0", ".velmora-stagin", ""})
        EXPECT_FALSE(in_staging_folder(std::filesystem::u8path(outside))) << outside;
}

}  // namespace
