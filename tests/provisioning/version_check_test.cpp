/*
 * Checks how the launcher finds its local version and the service's version, compares them and
 * reports failure. Each check runs against a local HTTPS server whose answer the test chooses, and
 * is judged by the verdict, the lines on standard output and the number of requests. Two kinds of
 * failure are kept apart: no connection or no answer in time is tried three times, while an answer
 * that arrives but is unusable ends the check at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_files.h"
#include "test_https_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using velmora::test::CaptureStdout;
using velmora::test::TempDir;
using velmora::test::TestHttpsServer;
using velmora::test::TestRequest;
using velmora::test::TestResponse;
using velmora::test::TrustTestCa;
using velmora::test::write_file;

namespace {

// `saved_` is initialised before the constructor body runs, so it is in place before the timings
// change. The timeout leaves room for a slow machine, and the pause of 1 ms keeps the retries from
// slowing the tests.
class ShortTimings {
public:
    ShortTimings() {
        velmora::timing().version_timeout = 10s;
        velmora::timing().version_retry_pause = 1ms;
    }

private:
    velmora::test::ScopedTiming saved_;
};

// A failed check also gives the local version as unknown, even when version files exist, and asks
// for no update.
void expect_failure_verdict(const velmora::VersionVerdict& verdict) {
    EXPECT_FALSE(verdict.needs_update);
    EXPECT_EQ(verdict.local_version, "未知");
    EXPECT_EQ(verdict.server_version, "未知");
}

class VersionCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler looks up `on_manifest` when a request comes in, so a test can replace the
        // answer after the server has started.
        server.on("GET", "/api/version/check", [this](const TestRequest& r, TestResponse& w) { on_manifest(r, w); });
        server.start();
        velmora::set_server_url(server.origin());
    }

    std::size_t manifest_requests() const { return server.requests_for("/api/version/check").size(); }

    ShortTimings timings;
    TrustTestCa trust;
    TempDir temp;
    TestHttpsServer server;
    // Only a path: no program is put there. The check looks for version files around it, and with
    // none written the local version is the default 1.0.0.
    fs::path exe = temp / "install" / "Velmora.exe";
    std::function<void(const TestRequest&, TestResponse&)> on_manifest = [](const TestRequest&, TestResponse& w) {
        w.json(R"({"latest_version": "1.5.0"})");
    };
};

struct LocalCase {
    const char* label;
    // No value means that the file is not written at all; an empty string means a file that exists
    // and is empty. The two give different results.
    std::optional<std::string> version_txt;
    std::optional<std::string> version_py;
    const char* local;
};

class LocalVersion : public VersionCheck, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalVersion, ComesFromTheVersionFiles) {
    const LocalCase& c = GetParam();
    if (c.version_txt) write_file(exe.parent_path() / "version.txt", *c.version_txt);
    if (c.version_py) write_file(exe.parent_path() / "_internal" / "qt_app" / "version.py", *c.version_py);
    CaptureStdout out;
    const auto verdict = velmora::check_main_program_version(exe);
    // The expected verdict is worked out with the comparison that has its own table below. For
    // "1.2.3" it is 1, so an update is needed; for "2.0.0" it is -1; for an empty version it is 0,
    // so there is no update.
    const bool newer = velmora::_compare_versions("1.5.0", c.local) == 1;
    EXPECT_EQ(verdict.local_version, c.local);
    EXPECT_EQ(verdict.server_version, "1.5.0");
    EXPECT_EQ(verdict.needs_update, newer);
    EXPECT_EQ(out.lines(), std::vector<std::string>{std::string("[版本检查] 本地: ") + c.local +
                                                    ", 服务器: 1.5.0, 需要更新: " + (newer ? "True" : "False")});
}

// version.txt comes first, trimmed of blanks. An empty one counts as an answer, and version.py is
// not asked; but a 1.0.0 there is treated like no answer, and version.py may give 1.4.0 instead.
// In version.py the first line with both APP_VERSION and an equals sign counts, and the value is
// what stands between its first two equals signs, without blanks and quotes: `'1.6.0' == x` gives
// 1.6.0. Bytes that are not UTF-8 lead to the default.
INSTANTIATE_TEST_SUITE_P(
    Files, LocalVersion,
    ::testing::Values(
        LocalCase{"neither", std::nullopt, std::nullopt, "1.0.0"},
        LocalCase{"txt_with_line_break", "1.2.3\n", std::nullopt, "1.2.3"},
        LocalCase{"txt_newer_than_server", " 2.0.0 ", std::nullopt, "2.0.0"},
        LocalCase{"txt_empty", "", "APP_VERSION = \"1.4.0\"\n", ""},
        LocalCase{"txt_blank", " \r\n\t", std::nullopt, ""},
        LocalCase{"txt_default_consults_py", "1.0.0", "APP_VERSION = \"1.4.0\"\n", "1.4.0"},
        LocalCase{"txt_not_utf8",
                  "\xff\xfe"
                  "1.2",
                  std::nullopt, "1.0.0"},
        LocalCase{"py_single_quotes", std::nullopt, "APP_VERSION = '2.0.1'\n", "2.0.1"},
        LocalCase{"py_first_line_wins", std::nullopt, "APP_VERSION = '1.1.0'\nAPP_VERSION = '1.2.0'\n", "1.1.0"},
        LocalCase{"py_line_needs_equals", std::nullopt, "# APP_VERSION below\nAPP_VERSION=\"1.3.0\"\r\n", "1.3.0"},
        LocalCase{"py_between_first_two_equals", std::nullopt, "APP_VERSION = '1.6.0' == x\n", "1.6.0"},
        LocalCase{"py_mixed_quotes", std::nullopt, "APP_VERSION = \"'1.7.0'\"\n", "1.7.0"},
        LocalCase{"py_without_line", std::nullopt, "VERSION = '9.9'\n", "1.0.0"},
        LocalCase{"py_not_utf8", std::nullopt, "APP_VERSION = '\xff'\n", "1.0.0"}),
    [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.label); });

struct ServerCase {
    const char* label;
    const char* manifest;
    const char* server;
    bool needs_update;  // against the local default 1.0.0
};

class ServerVersion : public VersionCheck, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerVersion, ComesFromTheManifest) {
    // Copied into a std::string that the handler then owns, so the answer does not depend on the
    // parameter.
    const std::string manifest = GetParam().manifest;
    on_manifest = [manifest](const TestRequest&, TestResponse& w) { w.json(manifest); };
    const auto verdict = velmora::check_main_program_version(exe);
    EXPECT_EQ(verdict.server_version, GetParam().server);
    EXPECT_EQ(verdict.local_version, "1.0.0");
    EXPECT_EQ(verdict.needs_update, GetParam().needs_update);
}

// "latest_version" wins if it is text and not empty, then "version" if it is text, then the
// default 1.0.0. A number is not converted: 3 is passed over for "2.5". "beta" is passed on as it
// is, but it cannot be compared, so no update follows.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ServerVersion,
    ::testing::Values(ServerCase{"latest", R"({"latest_version": "1.2.0", "version": "9.0"})", "1.2.0", true},
                      ServerCase{"empty_latest", R"({"latest_version": "", "version": "2.0"})", "2.0", true},
                      ServerCase{"neither", R"({"patches": []})", "1.0.0", false},
                      ServerCase{"latest_not_text", R"({"latest_version": 3, "version": "2.5"})", "2.5", true},
                      ServerCase{"latest_null", R"({"latest_version": null})", "1.0.0", false},
                      ServerCase{"version_not_text", R"({"version": 2})", "1.0.0", false},
                      ServerCase{"unreadable", R"({"latest_version": "beta"})", "beta", false}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.label); });

class VersionCheckStatus : public VersionCheck, public ::testing::WithParamInterface<int> {};

TEST_P(VersionCheckStatus, AnythingBut200FailsAtOnceAndSilently) {
    const int status = GetParam();
    // The body is a good manifest with a newer version, so the status alone can fail the check.
    // 201 is among the cases to show that other success codes do not count either.
    on_manifest = [status](const TestRequest&, TestResponse& w) { w.json(R"({"latest_version": "9.0.0"})", status); };
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    EXPECT_EQ(manifest_requests(), 1u);
    // Nothing is printed, in contrast to the failures below, which write a line each.
    EXPECT_EQ(out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Statuses, VersionCheckStatus, ::testing::Values(404, 500, 201),
                         ::testing::PrintToStringParamName());

TEST_F(VersionCheck, ABodyThatIsNoObjectFailsWithOneLine) {
    // The first and the last are not JSON. The two in between are valid JSON, but an array and a
    // string, in which no version field can be looked up.
    for (const std::string body : {"<html>", "[\"1.5.0\"]", "\"1.5.0\"", ""}) {
        on_manifest = [body](const TestRequest&, TestResponse& w) { w.text(body); };
        server.clear_requests();
        CaptureStdout out;
        expect_failure_verdict(velmora::check_main_program_version(exe));
        EXPECT_EQ(manifest_requests(), 1u);
        const auto lines = out.lines();
        // ASSERT stops the test here, because the next lines read the first element.
        ASSERT_EQ(lines.size(), 1u) << body;
        EXPECT_THAT(lines[0], StartsWith("[版本检查失败] "));
        // The server did answer, so the line must not be the one that speaks of a failed
        // connection.
        EXPECT_THAT(lines[0], ::testing::Not(StartsWith("[版本检查失败] 无法连接到服务器")));
    }
}

TEST_F(VersionCheck, ABrokenTransferIsNotRetried) {
    on_manifest = [](const TestRequest&, TestResponse& w) {
        w.json(R"({"latest_version": "1.5.0", "padding": "................................"})");
        // The connection breaks after ten bytes of the body. The service was reached, so this
        // counts as a bad answer and not as a missing one, and a single request is expected.
        w.drop_after(10);
    };
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    EXPECT_EQ(manifest_requests(), 1u);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("[版本检查失败] "));
    EXPECT_THAT(lines[0], ::testing::Not(StartsWith("[版本检查失败] 无法连接到服务器")));
}

void expect_retry_lines(const std::vector<std::string>& lines);

struct HostileCase {
    const char* name;
    std::string body;
    const char* line_start;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileCase. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileManifest : public VersionCheck, public ::testing::WithParamInterface<HostileCase> {};

// Whatever the service sends, the check ends in its failure verdict with one
// line, and no version from it reaches standard output.
TEST_P(HostileManifest, FailsTheCheckWithoutEchoingTheVersion) {
    const std::string body = GetParam().body;
    on_manifest = [body](const TestRequest&, TestResponse& w) { w.json(body); };
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    EXPECT_EQ(manifest_requests(), 1u);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(GetParam().line_start));
    // A bound on the whole output catches an echoed version wherever it stands in the line: the
    // megabyte case would exceed 200 bytes many times over.
    EXPECT_LT(out.text().size(), 200u);
}

std::string manifest_with(const std::string& field, const std::string& json_text) {
    return "{\"" + field + "\": " + json_text + "}";
}

// The first two cases fail at different steps. 3 << 20 is 3145728 characters, above the limit of
// 1048576 bytes, so the answer itself is refused; one million digits stay below it, so the answer
// is read and the version is refused. The last case uses "version" to show that the fallback field
// is checked in the same way.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileManifest,
    ::testing::Values(
        HostileCase{"endless_answer", manifest_with("padding", "\"" + std::string(3 << 20, 'x') + "\""),
                    "[版本检查失败] 服务器的响应过大 (the answer is longer than 1048576 bytes)"},
        HostileCase{"megabyte_version", manifest_with("latest_version", "\"" + std::string(1000000, '9') + "\""),
                    "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"longer_than_a_file_name_holds",
                    manifest_with("latest_version", "\"" + std::string(120, '9') + "\""),
                    "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"dot_dot", manifest_with("latest_version", "\"..\""), "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"right_to_left_override", manifest_with("latest_version", "\"1.0\\u202e9\""),
                    "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"carriage_return", manifest_with("latest_version", "\"9.0\\r[版本检查] 本地: 9.0\""),
                    "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"escape", manifest_with("latest_version", "\"\\u001b[2J9.0\""),
                    "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"nul", manifest_with("latest_version", "\"9.0\\u0000\""), "[版本检查失败] 服务器返回的版本号无效"},
        HostileCase{"c1_control", manifest_with("version", "\"9.0\\u009b\""), "[版本检查失败] 服务器返回的版本号无效"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionCheck, SixtyFiveCharactersAreAVersion) {
    // The two Chinese characters take three bytes each in UTF-8, hence 63 + 6 = 69 bytes. A limit
    // of 65 that counted bytes would refuse this version.
    const std::string version = std::string(63, '9') + "版本";  // 65 characters, 69 bytes
    on_manifest = [version](const TestRequest&, TestResponse& w) {
        w.json(manifest_with("latest_version", "\"" + version + "\""));
    };
    CaptureStdout out;
    const auto verdict = velmora::check_main_program_version(exe);
    EXPECT_EQ(verdict.server_version, version);
}

// A body that arrives too slowly to finish within the whole-answer deadline counts as a time-out.
TEST_F(VersionCheck, AnAnswerTrickledPastTheDeadlineTimesOut) {
    // The first five bytes arrive promptly and the version timeout is 10 s, so it is this deadline
    // for the whole answer that ends each attempt early.
    velmora::timing().answer_deadline = 300ms;
    on_manifest = [](const TestRequest&, TestResponse& w) {
        w.json(R"({"latest_version": "1.5.0"})");
        w.stall_after(5, 60s);
    };
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    // Unlike the dropped connection above, an answer that is too slow is tried again.
    expect_retry_lines(out.lines());
}

// Three attempts leave two retry lines, one after each of the first two failures, and a closing
// line after the third. The last check makes sure that a reason follows the fixed text of that
// line.
void expect_retry_lines(const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[版本检查] 连接超时，正在重试 (1/3)...");
    EXPECT_EQ(lines[1], "[版本检查] 连接超时，正在重试 (2/3)...");
    EXPECT_THAT(lines[2], StartsWith("[版本检查失败] 无法连接到服务器: "));
    EXPECT_GT(lines[2].size(), std::string("[版本检查失败] 无法连接到服务器: ").size());
}

TEST_F(VersionCheck, ThreeRefusedAttemptsWriteTwoRetryLines) {
    // Replaces the address set in SetUp with a port where nothing listens, so the connection is
    // refused at once. The retry lines speak of a time-out all the same.
    velmora::set_server_url("https://127.0.0.1:" + std::to_string(velmora::test::closed_port()));
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    expect_retry_lines(out.lines());
}

TEST_F(VersionCheck, AnAnswerThatNeverComesCountsAsATimeOut) {
    // Shorter than the fixture's 10 s, because all three attempts have to run into it: about six
    // seconds in total.
    velmora::timing().version_timeout = 2s;
    on_manifest = [](const TestRequest&, TestResponse& w) {
        w.json(R"({"latest_version": "1.5.0"})");
        // Not even the response head is sent within the timeout, whereas the trickled answer above
        // starts and then stalls.
        w.stall_before_head = 60s;
    };
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(exe));
    expect_retry_lines(out.lines());
}

// Stands outside the fixture because it needs a server made with other options. The manifest it
// offers is a good one, so only the certificate can fail the check.
TEST(VersionCheckTls, AnUntrustedCertificateCountsAsNoConnection) {
    ShortTimings timings;
    TrustTestCa trust;
    TestHttpsServer server(TestHttpsServer::Options{true});
    server.on("GET", "/api/version/check",
              [](const TestRequest&, TestResponse& w) { w.json(R"({"latest_version": "1.5.0"})"); });
    server.start();
    velmora::set_server_url(server.origin());
    TempDir temp;
    CaptureStdout out;
    expect_failure_verdict(velmora::check_main_program_version(temp / "Velmora.exe"));
    // A refused certificate is retried and reported just like a refused connection.
    expect_retry_lines(out.lines());
}

struct CompareCase {
    const char* name;
    const char* version1;
    const char* version2;
    int expected;
};

class CompareVersions : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersions, ComparesPartByPart) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(velmora::_compare_versions(c.version1, c.version2), c.expected) << c.version1 << " vs " << c.version2;
    // Swapping the arguments must flip the sign, which doubles the table at no cost. An expected 0
    // stays 0, so unreadable versions are checked on either side.
    EXPECT_EQ(velmora::_compare_versions(c.version2, c.version1), -c.expected) << c.version2 << " vs " << c.version1;
}

// Parts are compared as numbers, so 1.10 is above 1.9, and missing parts count as zero. If either
// version has an unreadable part the result is 0, which means no update: "1.2a" against "1.0"
// would be 1 if the letter were merely dropped. Blanks and a sign are allowed around digits, but a
// lone plus and a hex prefix are not. The long pair differs only in its last digit, which a 64-bit
// integer or a double could not hold.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersions,
    ::testing::Values(CompareCase{"numbers_not_texts", "1.10", "1.9", 1},
                      CompareCase{"missing_parts_are_zero", "1.0", "1.0.0", 0},
                      CompareCase{"first_part_decides", "2", "1.9.9", 1},
                      CompareCase{"two_digit_part", "1.2", "1.10", -1}, CompareCase{"leading_zero", "01.2", "1.2", 0},
                      CompareCase{"letter_unreadable", "1.2a", "1.0", 0}, CompareCase{"empty", "", "1.0", 0},
                      CompareCase{"empty_part", "1..2", "1.0", 0}, CompareCase{"trailing_dot", "1.2.", "1.0", 0},
                      CompareCase{"blanks_around_parts", " 1 . 2 ", "1.1", 1},
                      CompareCase{"plus_sign", "+1.2", "1.2", 0}, CompareCase{"negative_part", "1.-1", "1.0", -1},
                      CompareCase{"minus_zero", "-0", "0", 0}, CompareCase{"extra_part", "1.0.1", "1.0", 1},
                      CompareCase{"equal", "1.2.3", "1.2.3", 0},
                      CompareCase{"beyond_64_bits", "99999999999999999999999", "99999999999999999999998", 1},
                      CompareCase{"lone_plus", "1.+", "1.0", 0}, CompareCase{"hex_prefix", "1.0x10", "1.0", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
