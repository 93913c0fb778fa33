/*
 * Checks the Windows form of stored member names, first row by row in generic form with "/" and
 * then as native wide strings. The expected values hold for Windows alone, and no switch selects
 * others, so these tests belong in a Windows build.
 */
#include <gtest/gtest.h>

#include "core/zip/zip_member_name.h"

namespace velmora::test {
namespace {

struct NameCase {
    const char* name;
    std::string stored;
    std::string expected;  // generic form, UTF-8; empty when nothing remains
};

class WindowsMemberNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsMemberNameTest, StaysInsideAndIsAValidWindowsName) {
    const std::filesystem::path path = zip::safe_member_path(GetParam().stored);
    EXPECT_EQ(path.generic_u8string(), GetParam().expected);
    // Both root checks are needed: "\x" has a root directory but no root name, and joining it to a
    // folder on Windows would keep just the folder's drive.
    EXPECT_FALSE(path.has_root_name()) << path.u8string();
    EXPECT_FALSE(path.has_root_directory()) << path.u8string();
}

// "NothingLeft" loses its drive, then the "..", then ". .", which consists of dots and a blank,
// and ends as an empty path.
INSTANTIATE_TEST_SUITE_P(
    Names, WindowsMemberNameTest,
    ::testing::Values(NameCase{"Reserved", "_internal/a:b<c>d|e\"f?g*h.txt", "_internal/a_b_c_d_e_f_g_h.txt"},
                      NameCase{"StreamName", "Velmora.exe:Zone.Identifier", "Velmora.exe_Zone.Identifier"},
                      NameCase{"TrailingDotsAndBlanks", "dir. /file.txt . ", "dir/file.txt"},
                      NameCase{"DotsOnlyPartDropped", "a/.../ . /b", "a/b"},
                      NameCase{"DotDotWithBlankDropped", "../.. /x", "x"},
                      NameCase{"DrivePrefix", "C:\\Windows\\system32\\evil.dll", "Windows/system32/evil.dll"},
                      NameCase{"DriveRelative", "D:evil.dll", "evil.dll"},
                      NameCase{"SharePrefix", "\\\\server\\share\\evil.dll", "evil.dll"},
                      NameCase{"LongSharePrefix", "\\\\?\\UNC\\server\\share\\x\\evil.dll", "x/evil.dll"},
                      NameCase{"DevicePrefix", "\\\\.\\C:\\evil.dll", "evil.dll"},
                      NameCase{"NonAscii", "_internal/资源/图标 1.png", "_internal/资源/图标 1.png"},
                      NameCase{"NothingLeft", "C:\\..\\. .\\", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The generic form would show "/" whichever separator the path holds, so the native string is
// compared.
TEST(WindowsMemberNameTest, JoinsWithTheNativeSeparator) {
    EXPECT_EQ(zip::safe_member_path("_internal/qt_app/version.py").wstring(), L"_internal\\qt_app\\version.py");
    EXPECT_EQ(zip::safe_member_path("_internal/资源/数据.bin").wstring(), L"_internal\\资源\\数据.bin");
}

}  // namespace
}  // namespace velmora::test
