#include <gtest/gtest.h>

#include "core/zip/zip_member_name.h"

namespace {

struct NameCase {
    const char* stored;
    const char* posix;  // expected, "/" between parts; "" when nothing remains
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
    EXPECT_EQ(result.generic_u8string(), expected) << "stored name: " << c.stored;
    EXPECT_FALSE(result.is_absolute());
    EXPECT_FALSE(result.has_root_name());
    for (const auto& part : result) {
        EXPECT_NE(part.u8string(), "..");
        EXPECT_NE(part.u8string(), ".");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeMemberPath,
    ::testing::Values(
        NameCase{"Velmora.exe", "Velmora.exe", "Velmora.exe"},
        NameCase{"_internal/qt_app/version.py", "_internal/qt_app/version.py", "_internal/qt_app/version.py"},
        NameCase{"a\\b\\c.txt", "a/b/c.txt", "a/b/c.txt"}, NameCase{"dir/", "dir", "dir"}, NameCase{"../x", "x", "x"},
        NameCase{"../../etc/passwd", "etc/passwd", "etc/passwd"}, NameCase{"a/../../b", "a/b", "a/b"},
        NameCase{"..\\..\\x", "x", "x"}, NameCase{"/abs/file", "abs/file", "abs/file"},
        NameCase{"\\abs\\file", "abs/file", "abs/file"}, NameCase{"a/./b//c", "a/b/c", "a/b/c"},
        NameCase{"C:/Windows/x", "Windows/x", "Windows/x"}, NameCase{"c:x", "x", "x"},
        NameCase{"C:\\a\\..\\b", "a/b", "a/b"}, NameCase{"//server/share/a/b", "a/b", "a/b"},
        NameCase{"\\\\server\\share\\a", "a", "a"}, NameCase{"//?/UNC/server/share/a", "a", "a"},
        NameCase{"\\\\?\\C:\\a", "a", "a"}, NameCase{"//./C:/a", "a", "a"}, NameCase{"//server", "", ""},
        NameCase{"", "", ""}, NameCase{".", "", ""}, NameCase{"..", "", ""}, NameCase{"/", "", ""},
        NameCase{"C:", "", ""}, NameCase{"./../.", "", ""}, NameCase{"a/b:c", "a/b:c", "a/b_c"},
        NameCase{"1:x", "1:x", "1_x"}, NameCase{"a<b>|\"?*.txt", "a<b>|\"?*.txt", "a_b_____.txt"},
        NameCase{"name. . /file ", "name. . /file ", "name/file"}, NameCase{"... /x", "... /x", "x"},
        NameCase{"a/...", "a/...", "a"}, NameCase{"..a/b..", "..a/b..", "..a/b"},
        NameCase{"中文/文件.txt", "中文/文件.txt", "中文/文件.txt"}, NameCase{"a/NUL", "a/NUL", "a/_NUL"},
        NameCase{"con.txt", "con.txt", "_con.txt"}, NameCase{"lib/Com1 .log", "lib/Com1 .log", "lib/_Com1 .log"},
        NameCase{"LPT9/x", "LPT9/x", "_LPT9/x"},
        NameCase{"COM0/CONSOLE/nulx", "COM0/CONSOLE/nulx", "COM0/CONSOLE/nulx"}));

}  // namespace
