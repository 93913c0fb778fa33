/*
 * Checks how a machine-wide text value is read from a JSON file and how the install directory
 * follows from it. Each case writes its bytes to a temporary file, or leaves the file out, points
 * VELMORA_REGISTRY_FILE at it, and compares both answers. HOME points into the same temporary
 * directory, so the fallback path can be predicted. Both variables have to be in place before the
 * calls under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/os/registry.h"
#include "provisioning/downloader.h"
#include "test_env.h"

namespace fs = std::filesystem;
using velmora::test::ScopedEnv;
using velmora::test::TempDir;

namespace {

struct RegistryCase {
    const char* label;
    std::optional<std::string> file_content;  // absent: the variable names a missing file
    std::optional<std::string> expected;      // read_local_machine_text's answer
    // Not the same as an absent expected value: the empty_text case reads back "" and still falls
    // back.
    bool default_directory;                   // get_main_program_path falls back
};

class RegistryFile : public ::testing::TestWithParam<RegistryCase> {
protected:
    // Declared before home, whose initializer builds a path from it; members are initialized in
    // declaration order.
    TempDir temp;
    ScopedEnv home{"HOME", (temp / "home").u8string()};
};

TEST_P(RegistryFile, ReadsTheValueAndPicksTheInstallDirectory) {
    const RegistryCase& c = GetParam();
    const fs::path file = temp / "registry.json";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // reads. Empty content still creates a file, unlike absent content.
    if (c.file_content) std::ofstream(file, std::ios::binary) << *c.file_content;
    ScopedEnv registry("VELMORA_REGISTRY_FILE", file.u8string());

    EXPECT_EQ(velmora::registry::read_local_machine_text("Software\\Velmora", "MainProgramPath"), c.expected);
    // The expected value is dereferenced only when default_directory is false, so such a case must
    // carry one.
    const fs::path expected_dir =
        c.default_directory ? temp / "home" / "AppData" / "Local" / "Velmora" / "MainProgram" : fs::u8path(*c.expected);
    EXPECT_EQ(velmora::get_main_program_path().u8string(), expected_dir.u8string());
}

// The doubled backslash in the raw strings is a JSON escape, so the parsed key has a single one,
// like the C++ literal passed to the read.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryFile,
    ::testing::Values(
        RegistryCase{"text", R"({"Software\\Velmora": {"MainProgramPath": "/opt/velmora"}})", "/opt/velmora", false},
        RegistryCase{"unexpanded", R"({"Software\\Velmora": {"MainProgramPath": "%ProgramFiles%/Velmora"}})",
                     "%ProgramFiles%/Velmora", false},
        RegistryCase{"non_ascii", R"({"Software\\Velmora": {"MainProgramPath": "/opt/维尔莫拉"}})", "/opt/维尔莫拉",
                     false},
        RegistryCase{"empty_text", R"({"Software\\Velmora": {"MainProgramPath": ""}})", "", true},
        RegistryCase{"number", R"({"Software\\Velmora": {"MainProgramPath": 42}})", std::nullopt, true},
        RegistryCase{"null", R"({"Software\\Velmora": {"MainProgramPath": null}})", std::nullopt, true},
        RegistryCase{"no_value", R"({"Software\\Velmora": {"Other": "/x"}})", std::nullopt, true},
        RegistryCase{"no_key", R"({"Software\\Other": {"MainProgramPath": "/x"}})", std::nullopt, true},
        RegistryCase{"key_not_object", R"({"Software\\Velmora": "/x"})", std::nullopt, true},
        RegistryCase{"top_level_array", R"([1, 2])", std::nullopt, true},
        RegistryCase{"bad_json", R"({"Software\\Velmora": {)", std::nullopt, true},
        RegistryCase{"empty_file", "", std::nullopt, true},
        RegistryCase{"missing_file", std::nullopt, std::nullopt, true}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return std::string(info.param.label); });

TEST(Registry, NoVariableMeansNoKey) {
    TempDir temp;
    ScopedEnv home("HOME", temp.path().u8string());
    ScopedEnv registry("VELMORA_REGISTRY_FILE", std::nullopt);
    EXPECT_EQ(velmora::registry::read_local_machine_text("Software\\Velmora", "MainProgramPath"), std::nullopt);
    EXPECT_EQ(velmora::get_main_program_path().u8string(),
              (temp.path() / "AppData" / "Local" / "Velmora" / "MainProgram").u8string());
}

}  // namespace
