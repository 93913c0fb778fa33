/*
 * Checks which folder home_directory gives on Windows: the one in USERPROFILE, including a
 * non-ASCII name, or another existing folder when the variable is absent or empty. The first test
 * also builds an installation and a token folder below that home, to show that such paths survive
 * creation, listing and removal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/fs/home_dir.h"
#include "windows_support.h"

namespace velmora::test {
namespace {

TEST(HomeDirectoryTest, UserProfileWithNonAsciiNameRoundTrips) {
    ScratchDir scratch("用户");
    const std::filesystem::path profile = scratch.path() / L"张伟 Zhang";
    std::filesystem::create_directories(profile);
    // Set before home_directory is called and in force until the test ends.
    ScopedEnv env(L"USERPROFILE", profile.wstring());

    const std::filesystem::path home = home_directory();
    // Compared as wide text and then as UTF-8, so a detour through the ANSI code page would show
    // as a damaged name.
    EXPECT_EQ(home.wstring(), profile.wstring());
    EXPECT_EQ(home.u8string(), scratch.path().u8string() + "\\张伟 Zhang");

    // The default installation directory and the token folder live below it.
    const std::filesystem::path install = home / "AppData" / "Local" / "Velmora" / "MainProgram";
    std::filesystem::create_directories(install / std::filesystem::u8path("_internal/qt_app"));
    std::ofstream(install / std::filesystem::u8path("_internal/qt_app/版本.py")) << "APP_VERSION = \"1.2.0\"\n";
    std::filesystem::create_directories(home / ".velmora");
    std::ofstream(home / ".velmora" / "token.json") << "{}";

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), home).generic_u8string());
    // Directory iteration has no fixed order. After sorting, the dot of .velmora comes before the
    // A of AppData.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".velmora/token.json",
                                               "AppData/Local/Velmora/MainProgram/_internal/qt_app/版本.py"}));

    // Removing the installation's tree must leave the token folder beside it alone.
    std::filesystem::remove_all(home / "AppData");
    EXPECT_FALSE(std::filesystem::exists(install));
    EXPECT_TRUE(std::filesystem::exists(home / ".velmora" / "token.json"));
}

TEST(HomeDirectoryTest, WithoutUserProfileTheKnownFolderAnswers) {
    // An absent variable and an empty one must both lead to the fallback.
    for (const std::optional<std::wstring>& value : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
        ScopedEnv env(L"USERPROFILE", value);
        const std::filesystem::path home = home_directory();
        EXPECT_FALSE(home.empty());
        EXPECT_TRUE(home.is_absolute()) << home.u8string();
        EXPECT_TRUE(std::filesystem::is_directory(home)) << home.u8string();
    }
}

}  // namespace
}  // namespace velmora::test
