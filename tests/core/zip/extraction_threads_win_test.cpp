#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/zip/extraction_threads.h"

namespace velmora::zip {
namespace {

// Files of 4 MiB each under the given stored names: enough data for threads.
std::vector<Member> files(const std::vector<std::string>& names) {
    std::vector<Member> members;
    for (const std::string& name : names) {
        Member member;
        member.index = members.size();
        member.set_stored_name(name);
        member.kind = Member::Kind::File;
        member.size = 4 * 1024 * 1024;
        members.push_back(member);
    }
    return members;
}

struct NamesCase {
    const char* label;
    std::vector<std::string> names;
    bool parallel;
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.label; }

class ExtractionThreadsTest : public ::testing::TestWithParam<NamesCase> {};

// Windows compares names without regard to case, also beyond ASCII, and an 8.3
// short name can stand for another member's file.
TEST_P(ExtractionThreadsTest, NamesThatMeetOnWindowsKeepArchiveOrder) {
    // Three files: three threads at the most.
    EXPECT_EQ(extraction_threads(files(GetParam().names), 4), GetParam().parallel ? 3u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionThreadsTest,
    ::testing::Values(NamesCase{"distinct", {"data/a.txt", "data/b.txt", "c.txt"}, true},
                      NamesCase{"ascii_case", {"Data/A.txt", "data/a.TXT", "c.txt"}, false},
                      NamesCase{"folder_case", {"Data/a.txt", "DATA", "c.txt"}, false},
                      NamesCase{"beyond_ascii", {"\xc3\x84rger.txt", "\xc3\xa4rger.txt", "c.txt"}, false},
                      NamesCase{"short_name", {"PROGRA~1/a.txt", "b.txt", "c.txt"}, false},
                      NamesCase{"made_equal_by_the_name_rule", {"a.txt.", "a.txt", "c.txt"}, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora::zip
