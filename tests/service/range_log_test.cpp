// The request log names each request's byte range and answer length only when asked to.
#include <gtest/gtest.h>

#include <fstream>

#include "service_fixture.h"

namespace {

struct RangeLogCase {
    const char* label;
    bool log_ranges;
    // Sent with the download; an empty list means the whole package is asked for.
    velmora::http::Headers headers;
    const char* ending;  // how the download's log line ends
};

void PrintTo(const RangeLogCase& c, std::ostream* out) { *out << c.label; }

class RangeLog : public ::testing::TestWithParam<RangeLogCase> {};

TEST_P(RangeLog, DownloadLine) {
    velmora::service::Settings settings;
    settings.log_ranges = GetParam().log_ranges;
    velmora::test::RunningService service(settings);
    // Ten bytes, so the expected lengths can be counted by hand. The file's name is enough for the
    // service to offer it as 1.0.0.
    std::ofstream(service.releases_dir() / "Velmora-1.0.0.zip", std::ios::binary) << "0123456789";

    const auto answer = service.request("GET", "/api/version/download/1.0.0", std::nullopt, GetParam().headers);
    EXPECT_EQ(answer.status, GetParam().headers.empty() ? 200 : 206);

    std::vector<std::string> downloads;
    for (const auto& line : service.log_lines())
        if (line.find(" GET /api/version/download/1.0.0 ") != std::string::npos) downloads.push_back(line);
    // One request must leave one line; this also guards the index below.
    ASSERT_EQ(downloads.size(), 1u);
    const std::string ending = GetParam().ending;
    // Without this a shorter line would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GE(downloads[0].size(), ending.size());
    EXPECT_EQ(downloads[0].substr(downloads[0].size() - ending.size()), ending) << downloads[0];
}

// bytes=4- of ten bytes leaves bytes 4 to 9, hence bytes=6. With logging off the line has to end
// at the status, so anything appended to it fails the case.
INSTANTIATE_TEST_SUITE_P(
    Settings, RangeLog,
    ::testing::Values(RangeLogCase{"off", false, {{"Range", "bytes=4-"}}, " 206"},
                      RangeLogCase{"on", true, {{"Range", "bytes=4-"}}, " 206 range=bytes=4- bytes=6"},
                      RangeLogCase{"on_without_range", true, {}, " 200 bytes=10"}),
    [](const ::testing::TestParamInfo<RangeLogCase>& info) { return std::string(info.param.label); });

}  // namespace
