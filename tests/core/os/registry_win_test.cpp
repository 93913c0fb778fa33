/*
 * Checks how registry::read_local_machine_text turns a value under HKEY_LOCAL_MACHINE into UTF-8
 * text, or into nullopt when there is no text to give. Tests store a value through the wide
 * Windows API or its helpers, then read it back through the fixture's read(), which passes UTF-8
 * names. They share one key, so the fixture deletes it before and after a test, and tests running
 * at the same time on one machine would disturb each other. Writing there normally needs
 * administrator rights.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/os/registry.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

const std::wstring kKey = L"Software\\Velmora";
// Must name the same key as kKey: tests write through the wide name and read through this one.
const std::string kKeyUtf8 = "Software\\Velmora";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { delete_registry_tree(HKEY_LOCAL_MACHINE, kKey); }
    void TearDown() override { delete_registry_tree(HKEY_LOCAL_MACHINE, kKey); }
    static std::optional<std::string> read() { return registry::read_local_machine_text(kKeyUtf8, "MainProgramPath"); }
};

TEST_F(RegistryTest, MissingKeyOrValueIsAbsent) {
    EXPECT_EQ(read(), std::nullopt);
    set_registry_text(HKEY_LOCAL_MACHINE, kKey, L"OtherValue", L"C:\\Elsewhere");
    EXPECT_EQ(read(), std::nullopt);
}

struct TextCase {
    const char* name;
    DWORD type;
    std::wstring stored;
    std::string expected;
};

class RegistryTextTest : public RegistryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RegistryTextTest, ReadsTextAsStored) {
    set_registry_text(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", GetParam().stored, GetParam().type);
    // An absent value would fail even the Empty case, since nullopt differs from an empty string.
    EXPECT_EQ(read(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, RegistryTextTest,
                         ::testing::Values(TextCase{"Plain", REG_SZ, L"D:\\Games\\Velmora", "D:\\Games\\Velmora"},
                                           TextCase{"Empty", REG_SZ, L"", ""},
                                           TextCase{"ExpandLeftUnexpanded", REG_EXPAND_SZ, L"%USERPROFILE%\\Velmora",
                                                    "%USERPROFILE%\\Velmora"},
                                           TextCase{"Chinese", REG_SZ, L"C:\\游戏\\维尔莫拉 主程序",
                                                    "C:\\游戏\\维尔莫拉 主程序"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ValuesOfOtherTypesAreAbsent) {
    set_registry_dword(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", 42);
    EXPECT_EQ(read(), std::nullopt);
    // With the literal's own terminator the data ends in two NULs, as REG_MULTI_SZ requires, and
    // sizeof counts both.
    const wchar_t multi[] = L"C:\\A\0C:\\B\0";
    set_registry_value(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", REG_MULTI_SZ, multi, sizeof(multi));
    EXPECT_EQ(read(), std::nullopt);
}

// A 32-bit installer writes to the redirected view; only the 64-bit one counts.
TEST_F(RegistryTest, ValueInThe32BitViewOnlyIsAbsent) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"C:\\Program Files (x86)\\Velmora";
    RegSetValueExW(key, L"MainProgramPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
    RegCloseKey(key);
    EXPECT_EQ(read(), std::nullopt);
    // Removed through the same view it was created in; the check above is an EXPECT, so this runs
    // even when it fails.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), KEY_WOW64_32KEY, 0);
}

// Writers do not always store the terminating NUL, and some store several.
TEST_F(RegistryTest, TextWithoutOrWithExtraTerminatorsIsExact) {
    const std::wstring text = L"C:\\Velmora\\主程序";
    // Passes 14 characters, 28 bytes, with no terminator; the padded form below passes 17
    // characters. Both must read as the same 14.
    set_registry_value(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", REG_SZ, text.data(),
                       static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    EXPECT_EQ(read(), "C:\\Velmora\\主程序");
    const std::wstring padded = text + std::wstring(3, L'\0');
    set_registry_value(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", REG_SZ, padded.data(),
                       static_cast<DWORD>(padded.size() * sizeof(wchar_t)));
    EXPECT_EQ(read(), "C:\\Velmora\\主程序");
}

TEST_F(RegistryTest, LongValueIsReadWhole) {
    std::wstring text = L"C:\\";
    // Gives 3 + 300 * 3 = 903 characters, far past MAX_PATH (260), so a fixed buffer of that size
    // could not hold it.
    for (int i = 0; i < 300; ++i) text += L"目录\\";
    set_registry_text(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", text);
    const auto value = read();
    ASSERT_TRUE(value);
    EXPECT_EQ(wide(*value), text);
}

// The value is a folder that the launcher creates, fills, lists and removes:
// its UTF-8 form must name the same folder as the wide one.
TEST_F(RegistryTest, NonAsciiInstallationDirectoryRoundTripsThroughTheFileSystem) {
    ScratchDir scratch("安装");
    const std::filesystem::path install = scratch.path() / L"维尔莫拉 Velmora" / L"主程序";
    set_registry_text(HKEY_LOCAL_MACHINE, kKey, L"MainProgramPath", install.wstring());
    const auto value = read();
    ASSERT_TRUE(value);

    const std::filesystem::path dir = std::filesystem::u8path(*value);
    EXPECT_EQ(dir.wstring(), install.wstring());
    std::filesystem::create_directories(dir / std::filesystem::u8path("_internal/资源"));
    std::ofstream(dir / std::filesystem::u8path("版本.txt")) << "1.0.0";
    std::ofstream(dir / std::filesystem::u8path("_internal/资源/数据.bin")) << "x";

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), dir).generic_u8string());
    // Directory iteration has no set order. Bytewise, the underscore (0x5F) sorts before the first
    // byte of 版 (0xE7).
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"_internal/资源/数据.bin", "版本.txt"}));
    EXPECT_TRUE(std::filesystem::exists(install / L"版本.txt"));

    // The 5 are the install folder, _internal, 资源 and the two files; the parent folder 维尔莫拉
    // Velmora is not part of it.
    EXPECT_EQ(std::filesystem::remove_all(dir), 5u);
    EXPECT_FALSE(std::filesystem::exists(install));
}

}  // namespace
}  // namespace velmora::test
