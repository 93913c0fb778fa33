/*
 * Runs velmora::download_main_program from the version lookup to the installed files, against an
 * HTTPS server whose handlers live in the test process. The fixture serves three endpoints
 * (manifest, HEAD size probe, GET pass), and a test replaces their script functions, the package
 * or the partial file on disk before it makes the call. Progress callbacks are recorded as Report
 * values, console output is captured where a test needs it, and the server's request log shows
 * which byte ranges were asked for. The tests then compare reports, log lines, requests and files,
 * so the Chinese texts here are part of the expected behaviour. Parameterised fixtures derive from
 * the main one and vary the probe, digest, arrival, manifest, url or failure path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "core/text/size_text.h"
#include "provisioning/downloader.h"
#include "provisioning/provisioning_common.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_files.h"
#include "test_https_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::test::CaptureStdout;
using velmora::test::random_bytes;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::TestHttpsServer;
using velmora::test::TestRequest;
using velmora::test::TestResponse;
using velmora::test::TrustTestCa;
using velmora::test::write_file;
using velmora::test::zip_bytes;
using velmora::test::ZipEntry;

namespace {

// The 2.0.0 in this path has to agree with the default argument of run(), the manifest's
// latest_version, the name in package_file and the check in expect_installed(); changing one means
// changing them together.
const std::string kPath = "/api/version/download/2.0.0";

// Equality takes in all three fields, so a report with the right text but the wrong percentage
// still fails a comparison.
struct Report {
    int current;
    int total;
    std::string status;
    bool operator==(const Report& o) const { return current == o.current && total == o.total && status == o.status; }
};

// GoogleTest finds this overload through the namespace of Report and uses it in failure messages;
// without it a mismatch would be shown as raw bytes.
void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << r.current << ", " << r.total << ", \"" << r.status << "\"}";
}

// Gives the value that stands between the colons of a Repr-Digest item, as in sha-256=:value:.
std::string sha256_base64(const std::string& data) { return velmora::base64::encode(velmora::sha256::of(data)); }

// Formats with the program's own mb_text, so expected texts follow its rounding and these tests do
// not check the rounding itself.
std::string mb(std::size_t bytes) { return velmora::mb_text(static_cast<double>(bytes)); }

// Maps the bytes held onto the 5 to 85 part of the progress scale. The product is truncated before
// 5 is added: 40000 of 160000 gives 0.25 * 80 = 20, so 25, and a full file gives 85. The total
// must not be zero.
int download_value(std::size_t downloaded, std::size_t total) {
    return static_cast<int>(static_cast<double>(downloaded) / static_cast<double>(total) * 80) + 5;
}

// Keeps the order of the lines. Searching backwards from position 0 can only match at the very
// start, so a prefix that appears later in a line does not count.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// Sets the global timing values for one test: pauses shrink to 1 ms so that ten failed passes take
// little time, while the timeouts stay at a generous 10 s. A test that wants a timeout to strike
// lowers it again in its own body.
class ShortTimings {
public:
    ShortTimings() {
        auto& t = velmora::timing();
        t.version_timeout = 10s;
        t.version_retry_pause = 1ms;
        t.probe_timeout = 10s;
        t.pass_timeout = 10s;
        t.pass_retry_pause = 1ms;
        t.failed_pass_pause = 1ms;
        t.report_interval = 0ms;  // a report for every chunk
    }

private:
    // Members are constructed before the constructor body runs, so this object exists before the
    // first timing value is changed. Turning it into a local, or creating it after the
    // assignments, would break that order.
    velmora::test::ScopedTiming saved_;
};

class FullDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Random data hardly compresses, so the 120 KiB here and the 60 KiB in data.bin keep the
        // package well above the 50000 bytes that tests cut off as a held part, whether or not the
        // archive is compressed.
        program = random_bytes(120 * 1024, 1);
        package =
            zip_bytes(temp / "scratch.zip", {
                                                {"Velmora.exe", program, 0100755, false},
                                                {"_internal/qt_app/version.py", "APP_VERSION = '2.0.0'\n", {}, false},
                                                {"_internal/data.bin", random_bytes(60 * 1024, 2), {}, false},
                                            });
        // The handlers call the script functions through this at request time instead of copying
        // them, so a test can assign a new script after SetUp and still have it used.
        server.on("GET", "/api/version/check", [this](const TestRequest& r, TestResponse& w) { on_manifest(r, w); });
        server.on("HEAD", kPath, [this](const TestRequest& r, TestResponse& w) { on_probe(r, w); });
        server.on("GET", kPath, [this](const TestRequest& r, TestResponse& w) {
            // Counted before the script runs, so a script that reads passes sees its own number,
            // starting at 1. HEAD probes are not counted.
            ++passes;
            on_pass(r, w);
        });
        server.start();
        // The origin is asked for once the server has been started. Tests that need an unreachable
        // service overwrite this url afterwards.
        velmora::set_server_url(server.origin());
    }

    // With a usable version the manifest is not requested; std::nullopt makes the call look the
    // version up first. The result is a success flag and the path of the installed program.
    std::pair<bool, fs::path> run(const std::optional<std::string>& version = std::string("2.0.0")) {
        return velmora::download_main_program(
            target,
            [this](int current, int total, const std::string& status) {
                // Recorded before the cancel check, so the report that triggers a cancellation is
                // the last entry in reports.
                reports.push_back({current, total, status});
                if (cancel_when && cancel_when(status)) throw velmora::CancelledError();
            },
            version);
    }

    // The DownloadError's message of a call that must fail.
    std::string failure(const std::optional<std::string>& version = std::string("2.0.0")) {
        // Cancellation has its own handler ahead of DownloadError, so it is reported as a
        // cancellation and not mistaken for a message. Other exception types leave this function
        // and fail the test. After a recorded failure the empty string makes the caller's
        // comparison fail as well.
        try {
            run(version);
        } catch (const velmora::CancelledError&) {
            ADD_FAILURE() << "cancelled";
            return {};
        } catch (const velmora::DownloadError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the call succeeded";
        return {};
    }

    std::vector<std::string> statuses() const {
        std::vector<std::string> result;
        for (const auto& r : reports) result.push_back(r.status);
        return result;
    }

    // One entry for each GET on kPath, with "(none)" where the Range header is missing, so an
    // absent header differs visibly from an empty one. The HEAD probe is left out.
    std::vector<std::string> ranges() const {
        std::vector<std::string> result;
        for (const auto& r : server.requests_for(kPath))
            if (r.method == "GET") result.push_back(r.header("range").value_or("(none)"));
        return result;
    }

    // Holds for version 2.0.0 only, since both the expected version text and package_file are
    // fixed to it. A finished installation must also have removed the downloaded package.
    void expect_installed() const {
        EXPECT_EQ(read_file(target / "Velmora.exe"), program);
        EXPECT_EQ(read_file(target / "version.txt"), "2.0.0");
        EXPECT_FALSE(fs::exists(package_file));
    }

    // The number is the retry about to start, out of 10. The highest one reported is 9, because no
    // retry follows the tenth failure.
    std::string retry_status(int n, std::size_t downloaded) const {
        return "网络中断，正在重试 (" + std::to_string(n) + "/10)...\n从 " + mb(downloaded) + " MB 继续";
    }

    ShortTimings timings;
    TrustTestCa trust;
    TempDir temp;
    TestHttpsServer server;
    // Initialised from temp, and package_file from target, so these members must stay declared in
    // this order. Assigning target in a test does not move package_file along.
    fs::path target = temp / "install";
    fs::path package_file = target / "Velmora-2.0.0.zip";
    std::string program;
    // Served by the default scripts and also the source of expected sizes. A test may replace it
    // before the call, because the scripts read it when a request arrives.
    std::string package;
    std::vector<Report> reports;
    // Empty by default, in which case run() never cancels. It receives the status text of each
    // report and returns true to cancel there.
    std::function<bool(const std::string&)> cancel_when;
    // Atomic because the server's handlers raise it while a download is under way and the test
    // body reads it too.
    std::atomic<int> passes{0};

    // Scripts of the service; a test replaces them before its call.
    std::function<void(const TestRequest&, TestResponse&)> on_manifest = [](const TestRequest&, TestResponse& w) {
        // The two fields differ on purpose of the check: taking "version" instead of
        // "latest_version" would lead to 1.0.0, a path for which the fixture registers no handler.
        w.json(R"({"latest_version": "2.0.0", "version": "1.0.0"})");
    };
    std::function<void(const TestRequest&, TestResponse&)> on_probe = [this](const TestRequest&, TestResponse& w) {
        // A HEAD answer announces the length of this body, and the downloader takes the package
        // size from that announcement.
        w.body = package;
    };
    std::function<void(const TestRequest&, TestResponse&)> on_pass = [this](const TestRequest& r, TestResponse& w) {
        // Honours the request's Range by default; passing false as a third argument sends the
        // package from its first byte whatever was asked.
        w.bytes(r, package);
    };
};

// Covers the full sequence with a version lookup, which is why the reports start at 0 and not at
// 5.
TEST_F(FullDownload, FreshDownloadReportsInOrder) {
    CaptureStdout out;
    const auto [ok, exe] = run(std::nullopt);
    EXPECT_TRUE(ok);
    EXPECT_EQ(exe.u8string(), (target / "Velmora.exe").u8string());
    expect_installed();
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // Two opening reports, at least one progress report and three closing ones make 6. With
    // exactly 6, tail is 3 and the loop below looks at index 2 alone. The fatal assertion also
    // protects the indexing that follows.
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports[0], (Report{0, 100, "正在获取版本信息..."}));
    EXPECT_EQ(reports[1], (Report{5, 100, "开始下载主程序..."}));
    const std::size_t tail = reports.size() - 3;
    EXPECT_EQ(reports[tail], (Report{85, 100, "正在解压文件..."}));
    EXPECT_EQ(reports[tail + 1], (Report{95, 100, "正在完成安装..."}));
    EXPECT_EQ(reports[tail + 2], (Report{100, 100, "安装完成"}));
    // Progress may repeat a value but must not fall, and it starts from the 5 of the opening
    // report.
    int previous = 5;
    for (std::size_t i = 2; i < tail; ++i) {
        EXPECT_THAT(reports[i].status, StartsWith("正在下载主程序...\n"));
        EXPECT_EQ(reports[i].total, 100);
        EXPECT_GE(reports[i].current, previous);
        previous = reports[i].current;
    }
    EXPECT_EQ(
        reports[tail - 1],
        (Report{85, 100, "正在下载主程序...\n" + mb(package.size()) + " MB / " + mb(package.size()) + " MB (100%)"}));

    const auto lines = out.lines();
    const std::string size = std::to_string(package.size());
    EXPECT_THAT(lines, ::testing::Contains("[下载完成] " + size + " / " + size + " bytes"));
    EXPECT_THAT(lines, ::testing::Contains("[版本保存] 已保存版本号 2.0.0 到 " +
                                           fs::absolute(target / "version.txt").u8string()));
    EXPECT_TRUE(lines_starting(lines, "[下载中断]").empty());
    EXPECT_TRUE(lines_starting(lines, "[网络错误]").empty());
    // A download from nothing still sends a Range header, beginning at byte 0.
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});
}

TEST_F(FullDownload, ResumesFromAPartialFile) {
    write_file(package_file, package.substr(0, 50000));
    run();
    expect_installed();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], (Report{5, 100, "开始下载主程序..."}));
    // The resume report stays at 5 although 50000 bytes are already held; only later progress
    // reports take the held bytes into the percentage.
    EXPECT_EQ(reports[1], (Report{5, 100, "恢复下载 " + mb(50000) + " MB / " + mb(package.size()) + " MB..."}));
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=50000-"});
    EXPECT_TRUE(server.requests_for("/api/version/check").empty());
}

// When the file on disk is as long as the probe says, the download step is skipped and the call
// goes straight to verification and extraction.
TEST_F(FullDownload, ExtractsACompleteFileWithoutAPass) {
    write_file(package_file, package);
    run();
    expect_installed();
    EXPECT_EQ(reports, (std::vector<Report>{{5, 100, "开始下载主程序..."},
                                            {85, 100, "文件已下载完成，正在验证..."},
                                            {85, 100, "正在解压文件..."},
                                            {95, 100, "正在完成安装..."},
                                            {100, 100, "安装完成"}}));
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(server.requests_for(kPath).size(), 1u);  // the size probe
}

// Passes that fail without an answer use up the budget of ten but leave the held bytes alone, so a
// second call can carry on from byte 40000.
TEST_F(FullDownload, TenFailedPassesKeepTheFileAndTheNextCallResumes) {
    write_file(package_file, package.substr(0, 40000));
    on_pass = [](const TestRequest&, TestResponse& w) { w.raw = ""; };  // closed before any answer
    CaptureStdout out;
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith("安装失败: 下载失败，已重试 10 次\n已下载: " + mb(40000) + " MB / " +
                                    mb(package.size()) + " MB\n错误: "));
    EXPECT_THAT(message, ::testing::EndsWith("\n\n建议：稍后重试，程序会从断点继续下载"));
    EXPECT_EQ(fs::file_size(package_file), 40000u);
    EXPECT_EQ(passes, 10);

    const auto errors = lines_starting(out.lines(), "[网络错误]");
    ASSERT_EQ(errors.size(), 10u);
    // The log counts failures from 0 to 9, while the reports below count the coming retries from 1
    // to 9. The tenth failure is logged but has no retry report, hence ten lines against nine
    // reports.
    for (int i = 0; i < 10; ++i) {
        EXPECT_THAT(errors[i], StartsWith("[网络错误] retry " + std::to_string(i) + ", downloaded 40000/" +
                                          std::to_string(package.size()) + ", error: "));
    }
    std::vector<Report> retries;
    for (const auto& r : reports)
        if (r.status.rfind("网络中断", 0) == 0) retries.push_back(r);
    ASSERT_EQ(retries.size(), 9u);
    for (int n = 1; n <= 9; ++n) {
        EXPECT_EQ(retries[n - 1], (Report{download_value(40000, package.size()), 100, retry_status(n, 40000)}));
    }
    EXPECT_TRUE(lines_starting(out.lines(), "[文件大小不一致]").empty());

    // The same fixture now serves properly, and clearing the reports separates the second call
    // from the first. The last recorded range shows where that call resumed.
    on_pass = [this](const TestRequest& r, TestResponse& w) { w.bytes(r, package); };
    reports.clear();
    run();
    expect_installed();
    EXPECT_EQ(ranges().back(), "bytes=40000-");
}

// A 206 answer without a body is no network error, yet it brings no progress and uses up the
// budget. Unlike ten failed passes, ten empty ones end with the file deleted and a different
// message.
TEST_F(FullDownload, TenEmptyPassesDeleteTheFile) {
    write_file(package_file, package.substr(0, 40000));
    on_pass = [](const TestRequest&, TestResponse& w) { w.status = 206; };
    CaptureStdout out;
    EXPECT_EQ(failure(), "安装失败: 下载未完成\n已下载: " + mb(40000) + " MB\n需要: " + mb(package.size()) + " MB");
    EXPECT_FALSE(fs::exists(package_file));
    EXPECT_EQ(passes, 10);
    EXPECT_TRUE(lines_starting(out.lines(), "[网络错误]").empty());
    const auto all = statuses();
    EXPECT_EQ(std::count(all.begin(), all.end(), retry_status(9, 40000)), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), retry_status(10, 40000)), 0);
}

// Passes 1 to 9 fail, pass 10 delivers some bytes and breaks, passes 11 to 19 fail and pass 20
// delivers the rest. Without a fresh budget after pass 10 the call would give up long before pass
// 20.
TEST_F(FullDownload, BudgetStartsAfreshAfterAPassWithProgress) {
    on_pass = [this](const TestRequest& r, TestResponse& w) {
        const int n = passes;
        if (n == 10) {
            w.bytes(r, package);
            w.drop_after(30000);
        } else if (n < 20) {
            w.raw = "";
        } else {
            w.bytes(r, package);
        }
    };
    CaptureStdout out;
    run();
    expect_installed();
    EXPECT_EQ(passes, 20);

    const auto lines = out.lines();
    const auto progress = lines_starting(lines, "[下载进度] 0 -> ");
    ASSERT_EQ(progress.size(), 1u);
    // How many bytes were kept before the break is read from the log instead of assumed to be
    // 30000. stoull stops at the first character that is not a digit, so the rest of the line does
    // no harm.
    const std::size_t held = std::stoull(progress[0].substr(std::string("[下载进度] 0 -> ").size()));
    EXPECT_GT(held, 0u);
    EXPECT_EQ(lines_starting(lines, "[下载中断]").size(), 1u);
    // The first failure after the progress counts from 0 again.
    EXPECT_EQ(lines_starting(lines, "[网络错误] retry 0, ").size(), 2u);
    EXPECT_THAT(lines, ::testing::Contains(
                           ::testing::StartsWith("[网络错误] retry 0, downloaded " + std::to_string(held) + "/")));
    // The pass after the broken one resumes where it broke off.
    EXPECT_THAT(statuses(), ::testing::Contains("恢复下载 " + mb(held) + " MB / " + mb(package.size()) + " MB..."));
    // Index 10 is the eleventh pass, the first one after the broken transfer.
    EXPECT_EQ(ranges().at(10), "bytes=" + std::to_string(held) + "-");
}

// The answer function also receives the server, because the redirect case needs it to build a
// target url. The message is a matcher, so a case can accept a prefix or one of several texts.
struct ProbeCase {
    const char* label;
    std::function<void(TestHttpsServer&, TestResponse&)> answer;
    ::testing::Matcher<std::string> message;
};

class FullDownloadProbe : public FullDownload, public ::testing::WithParamInterface<ProbeCase> {};

// A failed probe (or one that announces more than the disk holds) says nothing
// against the partial package: it stays for the next resume.
TEST_P(FullDownloadProbe, AProbeWithoutASizeFails) {
    write_file(package_file, package.substr(0, 1000));
    on_probe = [this](const TestRequest&, TestResponse& w) { GetParam().answer(server, w); };
    EXPECT_THAT(failure(), GetParam().message);
    EXPECT_EQ(read_file(package_file), package.substr(0, 1000));
    // The call ends at the probe, before a single GET is sent.
    EXPECT_EQ(passes, 0);
}

// GoogleTest builds test names from the labels, so they must be unique within the suite and hold
// only letters, digits and underscores. A missing length, a redirect and an explicit zero all end
// in the same size-0 message. The oversized case announces 2 to the power of 50 bytes, which is 1
// PiB.
INSTANTIATE_TEST_SUITE_P(
    Answers, FullDownloadProbe,
    ::testing::Values(ProbeCase{"no_length", [](TestHttpsServer&, TestResponse& w) { w.omit_content_length = true; },
                                StartsWith("安装失败: 服务器返回的文件大小为0")},
                      ProbeCase{"redirect",
                                [](TestHttpsServer& s, TestResponse& w) { w.redirect(s.url("/elsewhere.zip")); },
                                StartsWith("安装失败: 服务器返回的文件大小为0")},
                      ProbeCase{"zero", [](TestHttpsServer&, TestResponse& w) { w.set_header("Content-Length", "0"); },
                                StartsWith("安装失败: 服务器返回的文件大小为0")},
                      // What cannot fit the disk fails at once, not after ten passes.
                      ProbeCase{"larger_than_the_disk",
                                [](TestHttpsServer&, TestResponse& w) { w.content_length = std::size_t{1} << 50; },
                                StartsWith("安装失败: 磁盘空间不足: 下载需要 ")},
                      // libcurl itself may refuse such an answer; either way the call ends with a message.
                      ProbeCase{"not_a_number",
                                [](TestHttpsServer&, TestResponse& w) { w.set_header("Content-Length", "lots"); },
                                ::testing::AnyOf(StartsWith("安装失败: 服务器返回的文件大小不是有效的数字"),
                                                 StartsWith("下载请求失败: "))}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.label); });

// The probe's size bounds what a pass keeps: a longer body is cut there and
// ends the transfer, so the package never grows past it.
TEST_F(FullDownload, BytesBeyondTheProbedSizeAreNotKept) {
    on_probe = [this](const TestRequest&, TestResponse& w) {
        w.body = package;
        // Overrides the length that would follow from the body: the probe says 1000 while the
        // default pass sends the whole package.
        w.content_length = 1000;
    };
    CaptureStdout out;
    EXPECT_THAT(failure(), StartsWith("安装失败: "));
    EXPECT_THAT(
        out.text(),
        HasSubstr("[下载中断] 已下载 1000 / 1000 bytes, 错误: 服务器发送的数据超过了公布的文件大小 1000 bytes"));
    EXPECT_FALSE(fs::exists(target / "Velmora.exe"));
    EXPECT_FALSE(fs::exists(package_file));
    // The file reaches 1000 of 1000 bytes in the first pass, so there is nothing to retry. The cut
    // package is then rejected and deleted.
    EXPECT_EQ(passes, 1);
}

// The answer starts at byte 0 although byte 50000 was asked for. The held part has to be dropped;
// appending the answer would give a file 50000 bytes too long.
TEST_F(FullDownload, AServerIgnoringRangeRestartsTheFile) {
    write_file(package_file, package.substr(0, 50000));
    on_pass = [this](const TestRequest& r, TestResponse& w) { w.bytes(r, package, false); };
    CaptureStdout out;
    run();
    expect_installed();
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=50000-"});
    const std::string size = std::to_string(package.size());
    EXPECT_THAT(out.lines(), ::testing::Contains("[下载完成] " + size + " / " + size + " bytes"));
}

TEST_F(FullDownload, AnErrorStatusWritesNothingAndCountsAsAFailedPass) {
    write_file(package_file, package.substr(0, 40000));
    on_pass = [this](const TestRequest& r, TestResponse& w) {
        if (passes <= 2) {
            // This body is 17 bytes long. If it were written to the package, the next pass would
            // ask for byte 40017 instead of 40000, which the range check at the end would show.
            w.text("<html>busy</html>", 503);
        } else {
            w.bytes(r, package);
        }
    };
    CaptureStdout out;
    run();
    expect_installed();
    const auto errors = lines_starting(out.lines(), "[网络错误]");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], StartsWith("[网络错误] retry 0, downloaded 40000/"));
    EXPECT_THAT(errors[0], HasSubstr("503"));
    EXPECT_THAT(errors[1], StartsWith("[网络错误] retry 1, downloaded 40000/"));
    EXPECT_TRUE(lines_starting(out.lines(), "[文件大小不一致]").empty());
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=40000-", "bytes=40000-", "bytes=40000-"}));
}

// Same budget as for dropped connections: ten error answers end the call, the status code appears
// in the message and the held bytes stay for a later resume.
TEST_F(FullDownload, AnErrorStatusToTheEndKeepsTheHeldBytes) {
    write_file(package_file, package.substr(0, 40000));
    on_pass = [](const TestRequest&, TestResponse& w) { w.text("not here", 404); };
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith("安装失败: 下载失败，已重试 10 次"));
    EXPECT_THAT(message, HasSubstr("404"));
    EXPECT_EQ(read_file(package_file), package.substr(0, 40000));
}

// The header is a function because parameters are created before SetUp has built the package its
// digest depends on.
struct DigestCase {
    const char* label;
    std::function<std::string(const std::string& package)> header;  // empty: no header
    bool installs;
};

class FullDownloadDigest : public FullDownload, public ::testing::WithParamInterface<DigestCase> {};

// A digest that does not match must leave neither an installation nor the package, since a kept
// file of full length would be taken as complete by the next call.
TEST_P(FullDownloadDigest, ThePackageMustMatchTheAnnouncedDigest) {
    const std::string header = GetParam().header(package);
    on_probe = [this, header](const TestRequest&, TestResponse& w) {
        w.body = package;
        if (!header.empty()) w.set_header("Repr-Digest", header);
    };
    if (GetParam().installs) {
        run();
        expect_installed();
        return;
    }
    EXPECT_THAT(failure(), StartsWith("安装失败: 安装包校验失败"));
    EXPECT_FALSE(fs::exists(package_file));
    EXPECT_FALSE(fs::exists(target / "Velmora.exe"));
    EXPECT_FALSE(fs::exists(target / "version.txt"));
}

// Only a sha-256 item is checked, and it is found among other items too. With no header, or with
// sha-512 alone, the package installs without a comparison. The mismatch case is a well-formed
// digest of the package plus one extra byte.
INSTANTIATE_TEST_SUITE_P(
    Headers, FullDownloadDigest,
    ::testing::Values(
        DigestCase{"match", [](const std::string& p) { return "sha-256=:" + sha256_base64(p) + ":"; }, true},
        DigestCase{"match_among_others",
                   [](const std::string& p) { return "sha-512=:AAAA:, sha-256=:" + sha256_base64(p) + ":"; }, true},
        DigestCase{"mismatch", [](const std::string& p) { return "sha-256=:" + sha256_base64(p + "x") + ":"; }, false},
        DigestCase{"none", [](const std::string&) { return std::string(); }, true},
        DigestCase{"other_algorithm", [](const std::string&) { return std::string("sha-512=:AAAA:"); }, true}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.label); });

// The digest is kept up while the bytes arrive; whatever way they arrived, it
// must cover exactly the bytes of the file, the part held before the call included.
struct ArrivalCase {
    const char* label;
    std::function<std::string(const std::string& package)> held;  // the file before the call; empty: none
    // False makes the server send the whole package from the start, whatever range was requested.
    bool honour_range;
    int drop_first_pass_after;  // 0: no break
    bool installs;
};

// Keeps failure output to the label; the default would dump the bytes of the struct.
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.label; }

class FullDownloadArrival : public FullDownload, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(FullDownloadArrival, TheDigestCoversTheFileAsWritten) {
    const ArrivalCase& c = GetParam();
    const std::string header = "sha-256=:" + sha256_base64(package) + ":";
    on_probe = [this, header](const TestRequest&, TestResponse& w) {
        w.body = package;
        w.set_header("Repr-Digest", header);
    };
    // The case is captured by value, so the script stored in the fixture does not refer to a local
    // of the test body.
    on_pass = [this, c](const TestRequest& r, TestResponse& w) {
        w.bytes(r, package, c.honour_range);
        // Only the first pass breaks; the second one resumes, so the digest has to carry on across
        // two transfers.
        if (passes == 1 && c.drop_first_pass_after > 0) w.drop_after(c.drop_first_pass_after);
    };
    const std::string held = c.held(package);
    if (!held.empty()) write_file(package_file, held);
    CaptureStdout out;
    if (c.installs) {
        run();
        expect_installed();
    } else {
        EXPECT_THAT(failure(), StartsWith("安装失败: 安装包校验失败"));
        EXPECT_FALSE(fs::exists(package_file));
    }
}

// Changes one bit and leaves the length as it was, so a size comparison cannot notice the damage.
// The position must lie inside the string.
std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// Damage in the held part has to be detected whether the rest arrives in one pass or two, which
// shows that the digest includes bytes from before the call. In the whole-file cases no pass runs,
// so the digest can only come from the file on disk.
INSTANTIATE_TEST_SUITE_P(
    Ways, FullDownloadArrival,
    ::testing::Values(
        ArrivalCase{"in_one_pass", [](const std::string&) { return std::string(); }, true, 0, true},
        ArrivalCase{"over_a_broken_pass", [](const std::string&) { return std::string(); }, true, 5000, true},
        ArrivalCase{"after_a_held_part", [](const std::string& p) { return p.substr(0, 50000); }, true, 0, true},
        ArrivalCase{"after_a_damaged_held_part", [](const std::string& p) { return flipped(p.substr(0, 50000), 100); },
                    true, 0, false},
        ArrivalCase{"a_damaged_held_part_then_a_broken_pass",
                    [](const std::string& p) { return flipped(p.substr(0, 50000), 100); }, true, 5000, false},
        // The server sends the whole package again, so the damaged held part is gone.
        ArrivalCase{"afresh_over_a_damaged_held_part",
                    [](const std::string& p) { return flipped(p.substr(0, 50000), 100); }, false, 0, true},
        ArrivalCase{"held_whole", [](const std::string& p) { return p; }, true, 0, true},
        ArrivalCase{"held_whole_but_damaged", [](const std::string& p) { return flipped(p, p.size() - 10); }, true, 0,
                    false}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.label); });

// The leading ".." of an entry name is dropped and the entry lands inside the target; taken
// literally, "../x" would be written to temp / "x".
TEST_F(FullDownload, ANameLeavingTheDirectoryIsWrittenInside) {
    package = zip_bytes(temp / "scratch.zip", {{"Velmora.exe", program, {}, false}, {"../x", "inside", {}, false}});
    run();
    EXPECT_EQ(read_file(target / "x"), "inside");
    EXPECT_FALSE(fs::exists(temp / "x"));
}

class WithoutProgram : public FullDownload, public ::testing::WithParamInterface<bool> {};

// Found out from the listing, before anything is extracted, so an installation
// in the way stays untouched; the reports are still the protocol's, 85 and 95
// before the failure.
TEST_P(WithoutProgram, APackageWithoutTheProgramFails) {
    const bool empty = GetParam();
    // The empty archive is just a ZIP end-of-central-directory record: 4 signature bytes and 18
    // zero bytes, 22 in all. The explicit length 4 fixes how much of the literal is taken.
    if (empty) {
        package = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    } else {
        package = zip_bytes(temp / "scratch.zip", {{"_internal/readme.txt", "no program", std::nullopt, false}});
    }
    EXPECT_EQ(failure(), "安装失败: 安装包中缺少主程序 Velmora.exe\n请联系管理员获取完整安装包");
    EXPECT_FALSE(fs::exists(target / "version.txt"));
    EXPECT_FALSE(fs::exists(target / "_internal"));
    EXPECT_FALSE(fs::exists(package_file));
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2], (Report{85, 100, "正在解压文件..."}));
    EXPECT_EQ(reports.back(), (Report{95, 100, "正在完成安装..."}));
}

INSTANTIATE_TEST_SUITE_P(Packages, WithoutProgram, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "empty" : "other_files"); });

// The file has exactly the probed length, so it counts as complete and goes to the ZIP reader
// without a pass. A shorter one would be resumed instead. The default probe sends no digest, so
// the archive check is the one that fails.
TEST_F(FullDownload, AHeldFileThatIsNoArchiveIsDeleted) {
    write_file(package_file, std::string(package.size(), 'x'));
    EXPECT_THAT(failure(), StartsWith("安装失败: 压缩包已损坏"));
    EXPECT_FALSE(fs::exists(package_file));
    EXPECT_EQ(passes, 0);
}

// With a report for each chunk, the cancellation strikes partway through the transfer. What was
// written must be an exact prefix of the package, or a later resume would build a broken file. A
// cancellation is not logged as an interruption or a network error.
TEST_F(FullDownload, CancellationAtADownloadingReportKeepsTheBytes) {
    cancel_when = [](const std::string& status) { return status.rfind("正在下载主程序", 0) == 0; };
    CaptureStdout out;
    EXPECT_THROW(run(), velmora::CancelledError);
    const std::string held = read_file(package_file);
    EXPECT_GT(held.size(), 0u);
    EXPECT_LT(held.size(), package.size());
    EXPECT_EQ(held, package.substr(0, held.size()));
    EXPECT_TRUE(lines_starting(out.lines(), "[下载中断]").empty());
    EXPECT_TRUE(lines_starting(out.lines(), "[网络错误]").empty());
    EXPECT_EQ(reports.back().status.rfind("正在下载主程序", 0), 0u);
}

// Cancels between passes, from the report that announces a retry. The exception must reach the
// caller as CancelledError, not turned into a DownloadError, and the held bytes stay.
TEST_F(FullDownload, CancellationAtARetryReportPassesUnchanged) {
    on_pass = [](const TestRequest&, TestResponse& w) { w.raw = ""; };
    write_file(package_file, package.substr(0, 1000));
    cancel_when = [](const std::string& status) { return status.rfind("网络中断", 0) == 0; };
    EXPECT_THROW(run(), velmora::CancelledError);
    EXPECT_EQ(fs::file_size(package_file), 1000u);
}

struct LookupCase {
    const char* label;
    const char* body;
    const char* description;  // empty: any description
};

class FullDownloadLookup : public FullDownload, public ::testing::WithParamInterface<LookupCase> {};

// A manifest that arrives but cannot be used is final: one lookup request, no retry and no request
// for a package.
TEST_P(FullDownloadLookup, ABadManifestEndsTheCall) {
    const std::string body = GetParam().body;
    on_manifest = [body](const TestRequest&, TestResponse& w) { w.text(body); };
    const std::string message = failure(std::nullopt);
    EXPECT_THAT(message, StartsWith("获取版本信息失败:\n"));
    EXPECT_THAT(message, ::testing::EndsWith("\n\n请检查网络连接后重试"));
    // Tests the first character of the C string, so an empty description skips the exact
    // comparison and leaves only the prefix and suffix checks.
    if (*GetParam().description) {
        EXPECT_EQ(message, std::string("获取版本信息失败:\n") + GetParam().description + "\n\n请检查网络连接后重试");
    }
    EXPECT_EQ(server.requests_for("/api/version/check").size(), 1u);
    EXPECT_TRUE(server.requests_for(kPath).empty());
    EXPECT_FALSE(fs::exists(target / "Velmora-.zip"));
}

// The version becomes part of a file name and of a url, so separators, dot names, wildcards,
// control characters and overlong values are refused. The raw strings pass their escapes on to the
// JSON parser: "2\\0" there means a 2, one backslash and a 0.
INSTANTIATE_TEST_SUITE_P(
    Manifests, FullDownloadLookup,
    ::testing::Values(LookupCase{"not_json", "<html>oops</html>", ""}, LookupCase{"array", "[\"2.0.0\"]", ""},
                      LookupCase{"no_field", R"({"version": "2.0.0"})", "无法获取版本信息"},
                      LookupCase{"empty", R"({"latest_version": ""})", "无法获取版本信息"},
                      LookupCase{"slash", R"({"latest_version": "../2.0.0"})", "无法获取版本信息"},
                      LookupCase{"backslash", R"({"latest_version": "2\\0"})", "无法获取版本信息"},
                      LookupCase{"number", R"({"latest_version": 2})", "无法获取版本信息"},
                      LookupCase{"control_character", R"({"latest_version": "2.0\u001b"})", "无法获取版本信息"},
                      LookupCase{"dot_dot", R"({"latest_version": ".."})", "无法获取版本信息"},
                      LookupCase{"question_mark", R"({"latest_version": "2.0?"})", "无法获取版本信息"},
                      LookupCase{"longer_than_a_file_name_holds",
                                 R"({"latest_version": ")"
                                 "222222222222222222222222222222222222222222222222222222222222"
                                 "222222222222222222222222222222222222222222222222222222222222"
                                 R"("})",
                                 "无法获取版本信息"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

// A usable JSON body is accepted even with status 500; the lookup goes by the content.
TEST_F(FullDownload, TheLookupIgnoresTheStatus) {
    on_manifest = [](const TestRequest&, TestResponse& w) { w.json(R"({"latest_version": "2.0.0"})", 500); };
    run(std::nullopt);
    expect_installed();
}

// A version argument that cannot serve as a file name is no error: the call falls back to the
// manifest and installs 2.0.0.
TEST_F(FullDownload, AnUnusableVersionIsLookedUp) {
    for (const std::string version : {"", "../1.0", "1\\0", ".", "..", "2.0*"}) {
        // Each round needs a clean start. Without this the request count would add up over the
        // rounds, and files left by the previous installation could satisfy expect_installed().
        server.clear_requests();
        fs::remove_all(target);
        run(version);
        expect_installed();
        EXPECT_EQ(server.requests_for("/api/version/check").size(), 1u) << version;
    }
}

// Unlike a bad manifest, a failed connection is retried. The reports stop at 2/3, and the call
// then fails without announcing a third retry.
TEST_F(FullDownload, TheLookupRetriesWhenTheServiceCannotBeReached) {
    velmora::set_server_url("https://127.0.0.1:" + std::to_string(velmora::test::closed_port()));
    EXPECT_THAT(failure(std::nullopt), StartsWith("获取版本信息失败:\n"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"正在获取版本信息...", "连接超时，正在重试 (1/3)...",
                                                    "连接超时，正在重试 (2/3)..."}));
    EXPECT_FALSE(fs::exists(target / "Velmora-.zip"));
}

struct SegmentCase {
    const char* label;
    const char* version;
    const char* path;  // where the package of that version is asked for
};

class FullDownloadSegment : public FullDownload, public ::testing::WithParamInterface<SegmentCase> {};

// The version is one path segment of the url, whatever characters it holds.
TEST_P(FullDownloadSegment, TheVersionIsOnePathSegmentOfTheUrl) {
    const std::string version = GetParam().version, path = GetParam().path;
    // The fixture's handlers cover kPath only, so the path of this version gets its own pair,
    // added while the server is already running. They bypass the passes counter.
    server.on("HEAD", path, [this](const TestRequest&, TestResponse& w) { w.body = package; });
    server.on("GET", path, [this](const TestRequest& r, TestResponse& w) { w.bytes(r, package); });
    run(version);
    EXPECT_EQ(read_file(target / "Velmora.exe"), program);
    EXPECT_EQ(read_file(target / "version.txt"), version);
    // One HEAD probe and one GET pass.
    EXPECT_EQ(server.requests_for(path).size(), 2u);
    // Under the usual url rules a ".." segment would shorten /api/version/download/.. to this
    // path, so a request here would mean the dots were treated as navigation.
    EXPECT_TRUE(server.requests_for("/api/version/").empty());
    EXPECT_FALSE(fs::exists(target / ("Velmora-" + version + ".zip")));
}

// Space, "#", "%" and "&" become %20, %23, %25 and %26; left as it is, "#" would start the
// fragment and cut the path short. Three dots are an ordinary name, unlike one or two, and are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Versions, FullDownloadSegment,
    ::testing::Values(SegmentCase{"reserved_characters", "2.0 beta#1%&", "/api/version/download/2.0%20beta%231%25%26"},
                      SegmentCase{"three_dots", "...", "/api/version/download/..."}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.label); });

// A connection failure at the probe is worded as a request failure, without the installation
// prefix that other probe failures carry, and the partial package stays.
TEST_F(FullDownload, AProbeThatCannotConnectIsARequestFailureAndKeepsThePackage) {
    write_file(package_file, package.substr(0, 1000));
    velmora::set_server_url("https://127.0.0.1:" + std::to_string(velmora::test::closed_port()));
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith("下载请求失败: "));
    EXPECT_THAT(message, ::testing::EndsWith("\n\n请检查网络连接后重试"));
    EXPECT_EQ(read_file(package_file), package.substr(0, 1000));
}

// The main ways a download fails: the user reads Chinese throughout, and what
// libcurl or the ZIP reader said in English goes to the log only.
enum class FailurePath { NothingFromTheServer, ConnectionRefused, ProbeTimeOut, LookupTimeOut, DamagedArchive };

struct FailureText {
    const char* label;
    FailurePath path;
    std::string message;   // "{package}" stands for the package file's path
    std::string log_line;  // the start of the diagnostic that carries the detail
    const char* english;   // a part of that detail
};

void PrintTo(const FailureText& c, std::ostream* os) { *os << c.label; }

class FullDownloadFailureText : public FullDownload, public ::testing::WithParamInterface<FailureText> {};

// Compares the whole user message for equality, so an English detail slipping into it would fail,
// and then looks for that detail in a single log line.
TEST_P(FullDownloadFailureText, IsChineseWithTheDetailInTheLog) {
    const FailureText& c = GetParam();
    // Replaces the 10 s of ShortTimings so that the 60 s stalls run into the timeout quickly. The
    // value also appears in the expected detail, "300 ms", so both have to change together.
    velmora::timing().probe_timeout = 300ms;
    velmora::timing().version_timeout = 300ms;
    std::optional<std::string> version = "2.0.0";
    switch (c.path) {
        case FailurePath::NothingFromTheServer:
            on_probe = [](const TestRequest&, TestResponse& w) { w.raw = ""; };
            break;
        case FailurePath::ConnectionRefused:
            velmora::set_server_url("https://127.0.0.1:" + std::to_string(velmora::test::closed_port()));
            break;
        case FailurePath::ProbeTimeOut:
            on_probe = [](const TestRequest&, TestResponse& w) { w.stall_before_head = 60s; };
            break;
        case FailurePath::LookupTimeOut:
            on_manifest = [](const TestRequest&, TestResponse& w) { w.stall_before_head = 60s; };
            // Without a version the call must consult the manifest, which is the request that
            // stalls in this case.
            version.reset();
            break;
        case FailurePath::DamagedArchive:
            // Same length as the package, so no pass replaces the content before the archive is
            // opened.
            write_file(package_file, std::string(package.size(), 'x'));
            break;
    }
    CaptureStdout out;
    std::string expected = c.message;
    // The temporary directory is known only while the test runs, so the table holds a placeholder.
    // The 9 passed to replace is the length of "{package}".
    if (const auto at = expected.find("{package}"); at != std::string::npos)
        expected.replace(at, 9, package_file.u8string());
    EXPECT_EQ(failure(version), expected);
    const auto logged = lines_starting(out.lines(), c.log_line);
    ASSERT_EQ(logged.size(), 1u) << out.text();
    EXPECT_THAT(logged[0], HasSubstr(c.english));
}

// The log prefixes end in an opening bracket where the technical detail follows the Chinese text.
// A refused connection is libcurl's error 7, which is why that case can name the number.
INSTANTIATE_TEST_SUITE_P(
    Paths, FullDownloadFailureText,
    ::testing::Values(FailureText{"nothing_from_the_server", FailurePath::NothingFromTheServer,
                                  "下载请求失败: 服务器未响应就断开了连接\n\n请检查网络连接后重试",
                                  "[下载请求失败] 服务器未响应就断开了连接 (", "curl "},
                      FailureText{"connection_refused", FailurePath::ConnectionRefused,
                                  "下载请求失败: 无法连接到服务器\n\n请检查网络连接后重试",
                                  "[下载请求失败] 无法连接到服务器 (", "curl 7: "},
                      FailureText{"probe_time_out", FailurePath::ProbeTimeOut,
                                  "下载请求失败: 服务器响应超时\n\n请检查网络连接后重试",
                                  "[下载请求失败] 服务器响应超时 (", "no answer received for 300 ms"},
                      FailureText{"lookup_time_out", FailurePath::LookupTimeOut,
                                  "获取版本信息失败:\n服务器响应超时\n\n请检查网络连接后重试",
                                  "[获取版本信息失败] 服务器响应超时 (", "no answer received for 300 ms"},
                      FailureText{"damaged_archive", FailurePath::DamagedArchive, "安装失败: 压缩包已损坏: {package}",
                                  "[安装失败] 压缩包已损坏: ", "(Not a zip archive)"}),
    [](const ::testing::TestParamInfo<FailureText>& info) { return std::string(info.param.label); });

TEST_F(FullDownload, AVersionFileThatCannotBeWrittenOnlyReports) {
    // A directory in the place of version.txt makes writing the file fail. The installation still
    // counts as successful, and the problem appears only as a log line.
    fs::create_directories(target / "version.txt");
    CaptureStdout out;
    const auto [ok, exe] = run();
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_file(exe), program);
    EXPECT_EQ(lines_starting(out.lines(), "[版本保存失败] ").size(), 1u);
    EXPECT_TRUE(lines_starting(out.lines(), "[版本保存] ").empty());
}

TEST_F(FullDownload, ATargetThatCannotBeCreatedFailsUnchanged) {
    write_file(temp / "file", "x");
    // Its parent is a regular file, so the directory cannot be created. The filesystem_error has
    // to reach the caller as it is; the inner handler gives a clear failure if it was turned into
    // a DownloadError instead.
    target = temp / "file" / "install";
    EXPECT_THROW(
        {
            try {
                run();
            } catch (const velmora::DownloadError&) {
                ADD_FAILURE() << "wrapped";
            }
        },
        fs::filesystem_error);
}

}  // namespace
