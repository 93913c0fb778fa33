/*
 * Checks strict UTF-8 validation and a file reader that returns text only if it passes. The table
 * tries byte sequences at the edges of the encoding, and the file test shows that unreadable and
 * invalid files alike give nullopt.
 */
#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_env.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, AcceptsOnlyShortestFormsOfScalarValues) {
    EXPECT_EQ(velmora::utf8::is_valid(GetParam().text), GetParam().valid);
}

// F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 would be U+110000. The overlong
// forms all spell the slash, 0x2F, in too many bytes; ED A0 80 is the surrogate U+D800.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validity,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii_and_nul", std::string("a\0b", 3), true},
                      Utf8Case{"chinese", "版本", true}, Utf8Case{"highest", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"above_highest", "\xF4\x90\x80\x80", false}, Utf8Case{"overlong_two", "\xC0\xAF", false},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false}, Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"cut_short", "\xE7\x89", false}, Utf8Case{"latin1", "caf\xE9", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8File, ReadsValidTextOnly) {
    velmora::test::TempDir temp;
    std::ofstream(temp / "good.txt", std::ios::binary) << "\xEF\xBB\xBF版本 1.2";
    std::ofstream(temp / "bad.txt", std::ios::binary) << "1.2\xFF";
    // The byte order mark is kept, so callers that compare the text must allow for it.
    EXPECT_EQ(velmora::utf8::read_file(temp / "good.txt"), "\xEF\xBB\xBF版本 1.2");
    EXPECT_EQ(velmora::utf8::read_file(temp / "bad.txt"), std::nullopt);
    EXPECT_EQ(velmora::utf8::read_file(temp / "missing.txt"), std::nullopt);
    EXPECT_EQ(velmora::utf8::read_file(temp.path()), std::nullopt);
}

}  // namespace
