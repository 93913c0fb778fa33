/*
 * Checks how theme::read_system_apps_theme maps the current user's AppsUseLightTheme registry
 * value to a SystemTheme. A case stores a DWORD, a text or nothing, and the fixture clears the key
 * before and after, so the Missing case finds no value left by another. In the table the DWORDs 0
 * and 1 give Dark and Light; 2, a text and absence give Unknown.
 */
#include <gtest/gtest.h>

#include "core/os/system_theme.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

using theme::SystemTheme;

const std::wstring kPersonalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// At most one of dword and text is set in the table; with neither, nothing is written.
struct ThemeCase {
    const char* name;
    std::optional<DWORD> dword;        // AppsUseLightTheme as a DWORD
    std::optional<std::wstring> text;  // or as text
    SystemTheme expected;
};

class SystemThemeTest : public ::testing::TestWithParam<ThemeCase> {
protected:
    void SetUp() override { delete_registry_tree(HKEY_CURRENT_USER, kPersonalize); }
    void TearDown() override { delete_registry_tree(HKEY_CURRENT_USER, kPersonalize); }
};

TEST_P(SystemThemeTest, FollowsAppsUseLightTheme) {
    const ThemeCase& c = GetParam();
    if (c.dword) set_registry_dword(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", *c.dword);
    if (c.text) set_registry_text(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", *c.text);
    EXPECT_EQ(theme::read_system_apps_theme(), c.expected);
}

// TextValue stores the text 0, which must not pass for the number 0 that means dark.
INSTANTIATE_TEST_SUITE_P(Values, SystemThemeTest,
                         ::testing::Values(ThemeCase{"Dark", 0u, std::nullopt, SystemTheme::Dark},
                                           ThemeCase{"Light", 1u, std::nullopt, SystemTheme::Light},
                                           ThemeCase{"OtherNumber", 2u, std::nullopt, SystemTheme::Unknown},
                                           ThemeCase{"TextValue", std::nullopt, L"0", SystemTheme::Unknown},
                                           ThemeCase{"Missing", std::nullopt, std::nullopt, SystemTheme::Unknown}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
