/*
 * Runs try_incremental_update against a local HTTPS server and a temporary installation, then
 * judges it by its return value, printed lines, progress reports, files on disk and the requests
 * the server saw. The fixture builds a 1.0.0 installation and a small patch. A test then puts a
 * manifest and bodies on the server through offer, set_manifest and serve, and calls run, which
 * fills out and err for the assertions. Manifest and bodies have to be in place before run,
 * because the update fetches them during that call. The expected outcomes are a quiet false when
 * no patch fits, a false with a diagnostic on failure, true once the patch is applied, and a
 * CancelledError that passes through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "file_size_limit.h"
#include "install_layout.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "provisioning/settings/server_url.h"
#include "provisioning/settings/timing.h"
#include "test_https_server.h"

namespace velmora::test {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds the value that the ReprDigest cases place between the colons of a sha-256 header entry.
std::string sha256_base64(const std::string& data) { return velmora::base64::encode(velmora::sha256::of(data)); }

// Builds a well-formed record with both versions as text and the size as a floating-point number.
// Cases that need a missing field or a wrong type write raw JSON instead, since this helper cannot
// express them.
json record(const std::string& from, const std::string& to, const std::string& url, double size) {
    return json{{"from_version", from}, {"to_version", to}, {"url", url}, {"size", size}};
}

// Shared state for the tests below. gtest builds a new fixture for every test, so files, manifest
// and reports do not carry over; within one test, out and err are replaced by each run, while run
// does not clear log.
class IncrementalUpdate : public ::testing::Test {
protected:
    TrustTestCa trust;
    TestHttpsServer server;
    // Must stay declared before install, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir tmp;
    fs::path install = tmp / "Velmora";  // the patch file goes into tmp
    // Guards manifest, which the request handler reads and set_manifest replaces, so a test that
    // swaps the manifest between two runs cannot hand out a half-written text.
    std::mutex mutex;
    std::string manifest = R"({"latest_version": "1.1.0"})";
    std::string patch;  // a small valid patch package
    ProgressLog log;
    std::vector<std::string> out;
    std::string err;

    void SetUp() override {
        timing().patch_timeout = std::chrono::seconds(20);
        // The 200 files are the count that the integrity check line reports in
        // AppliesTheFirstMatchingPatch; change both together.
        make_installation(install, 200, "1.0.0");
        // One entry replaces an existing file and one adds a new file, so the assertions can tell
        // both effects of extraction apart. expect_installation_unchanged looks for the same two
        // names.
        patch = package_bytes(tmp / "scratch.zip", {{"Velmora.exe", "patched exe"}, {"_internal/new.txt", "new"}});
        // Reads manifest at the time of the request rather than at registration, which is why a
        // test may call offer after the server has started.
        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            w.json(manifest);
        });
        // The manifest handler is registered before the start, and the origin is read after it and
        // handed to the code under test.
        server.start();
        set_server_url(server.origin());
    }

    void set_manifest(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        manifest = text;
    }
    // Keeps the records in the order given, which matters because the first match wins.
    // latest_version stays 1.1.0 whatever the records say; the version a test updates to is the
    // argument of run.
    void offer(const std::vector<json>& patches) {
        json manifest_json = json::object();
        manifest_json["latest_version"] = "1.1.0";
        manifest_json["patches"] = json(patches);
        set_manifest(manifest_json.dump());
    }

    // The handler copies body, headers and status, so callers may pass temporaries such as the
    // result of package_bytes.
    void serve(const std::string& path, const std::string& body, const Headers& headers = {}, int status = 200) {
        server.on("GET", path, [body, headers, status](const TestRequest&, TestResponse& w) {
            w.status = status;
            w.body = body;
            for (const auto& [name, value] : headers) w.set_header(name, value);
        });
    }

    // The defaults match those of patch_file, so a test that passes other versions here must pass
    // them there too.
    bool run(const std::string& local = "1.0.0", const std::string& latest = "1.1.0") {
        CaptureStdout capture;
        ::testing::internal::CaptureStderr();
        // Both exits collect the captured output: on a throw, out and err are still filled and the
        // exception goes on to EXPECT_THROW. Leaving out GetCapturedStderr on either path would
        // keep gtest's capture open, and the next CaptureStderr in the process would abort.
        try {
            const bool result = try_incremental_update(install, local, latest, log.callback());
            out = capture.lines();
            err = ::testing::internal::GetCapturedStderr();
            return result;
        } catch (...) {
            out = capture.lines();
            err = ::testing::internal::GetCapturedStderr();
            throw;
        }
    }

    // The expected download location is next to the installation, not inside it: versions 1.0.0
    // and 1.1.0 give patch-1.0.0-to-1.1.0.zip in tmp.
    fs::path patch_file(const std::string& from = "1.0.0", const std::string& to = "1.1.0") const {
        return tmp / ("patch-" + from + "-to-" + to + ".zip");
    }
    // Adds each comparison as 0 or 1. A result of 0 means the update asked for the manifest at
    // most and fetched no patch, delta or other path.
    std::size_t requests_outside_manifest() const {
        std::size_t count = 0;
        for (const auto& r : server.requests()) count += r.path != "/api/version/check";
        return count;
    }
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : out) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    std::string diagnostics() const { return ::testing::PrintToString(out) + "\n" + err; }
    // Looks at the three places a successful patch would change: the replaced file, the recorded
    // version and the added file.
    void expect_installation_unchanged() const {
        EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
        EXPECT_EQ(read_file(install / "version.txt"), "1.0.0");
        EXPECT_FALSE(fs::exists(install / "_internal" / "new.txt"));
    }
    // A failure prints exactly one exception line on stdout, and its details go to stderr. The
    // quiet "no patch" answer leaves stderr empty, which is how the tests tell the two kinds of
    // false apart.
    void expect_failure_diagnostic() const {
        EXPECT_EQ(lines_starting("[增量更新异常] ").size(), 1u) << ::testing::PrintToString(out);
        EXPECT_THAT(err, HasSubstr("kind:"));
        EXPECT_THAT(err, HasSubstr("what:"));
    }
};

// A case that is one text: a manifest, a report, a url.
struct TextCase {
    // Becomes the suffix of the gtest name, so it may hold only letters, digits and underscores
    // and must be unique within its suite.
    const char* name;
    // A std::string rather than a char pointer, because one url case contains a NUL byte that has
    // to survive.
    std::string text;
};

// ---- no patch on offer -------------------------------------------------------

class NoPatch : public IncrementalUpdate, public ::testing::WithParamInterface<TextCase> {};

// ElementsAre compares the complete lists, so an integrity check line or a second progress report
// would fail the test as well as a wrong text.
TEST_P(NoPatch, AnswersFalseWithoutIntegrityCheckOrFile) {
    set_manifest(GetParam().text);
    EXPECT_FALSE(run()) << diagnostics();
    EXPECT_THAT(out, ElementsAre("[增量更新] 没有找到从 1.0.0 到 1.1.0 的补丁包"));
    EXPECT_THAT(log.reports, ElementsAre(Report{0, 100, "检查是否有增量包..."}));
    EXPECT_FALSE(fs::exists(patch_file()));
    EXPECT_EQ(requests_outside_manifest(), 0u);
    EXPECT_TRUE(err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, NoPatch,
    ::testing::Values(
        TextCase{"without_patches", R"({"latest_version": "1.1.0"})"},
        TextCase{"no_patches", R"({"latest_version": "1.1.0", "patches": []})"},
        // 1.0.0 -> 1.0.5 -> 1.1.0 is not a patch from 1.0.0 to 1.1.0
        TextCase{"no_chaining",
                 R"({"patches": [{"from_version": "1.0.0", "to_version": "1.0.5", "url": "/a.zip", "size": 1},
                                      {"from_version": "1.0.5", "to_version": "1.1.0", "url": "/b.zip", "size": 1}]})"},
        // exact, case-sensitive text; a number never matches
        TextCase{"no_exact_text",
                 R"({"patches": [{"from_version": "1.0.0 ", "to_version": "1.1.0", "url": "/a.zip", "size": 1},
                                      {"from_version": "1.0.0", "to_version": "1.1.0-RC", "url": "/b.zip", "size": 1},
                                      {"from_version": 1.0, "to_version": "1.1.0", "url": "/c.zip", "size": 1}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IncrementalUpdate, NoChainingAcrossIntermediateVersion) {
    // The records join up as 1.0.0 to 1.1.0 to 1.2.0, yet neither holds both ends. The expected
    // message names 1.2.0 although the manifest announces 1.1.0, so the target comes from the
    // caller.
    offer({record("1.0.0", "1.1.0", "/p/a.zip", 10), record("1.1.0", "1.2.0", "/p/b.zip", 10)});
    EXPECT_FALSE(run("1.0.0", "1.2.0"));
    EXPECT_THAT(out, ElementsAre("[增量更新] 没有找到从 1.0.0 到 1.2.0 的补丁包"));
    EXPECT_EQ(requests_outside_manifest(), 0u);
}

struct VersionPair {
    const char* name;
    const char* local;
    const char* latest;
};

class UnusableVersion : public IncrementalUpdate, public ::testing::WithParamInterface<VersionPair> {};

// The offered record names exactly the requested pair and its patch is served, so a false can only
// come from the version text itself. Both versions become part of the patch file name, where a
// separator would turn the name into a path: "../1.1.0" would give "patch-1.0.0-to-../1.1.0.zip".
TEST_P(UnusableVersion, FindsNoPatchAndWritesNoFile) {
    const auto [name, local, latest] = GetParam();
    offer({record(local, latest, "/p/a.zip", static_cast<double>(patch.size()))});
    serve("/p/a.zip", patch);
    EXPECT_FALSE(run(local, latest));
    EXPECT_THAT(out, ElementsAre(std::string("[增量更新] 没有找到从 ") + local + " 到 " + latest + " 的补丁包"));
    EXPECT_EQ(requests_outside_manifest(), 0u);
    std::vector<fs::path> entries;
    // Walks the whole tree instead of checking one path, since a version with a separator could
    // place the file in another directory.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
        if (entry.path().filename().u8string().rfind("patch-", 0) == 0) entries.push_back(entry.path());
    }
    EXPECT_THAT(entries, IsEmpty());
    expect_installation_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Versions, UnusableVersion,
                         ::testing::Values(VersionPair{"slash_in_the_local", "1.0/0", "1.1.0"},
                                           VersionPair{"parent_in_the_latest", "1.0.0", "../1.1.0"},
                                           VersionPair{"backslash_in_the_local", "1.0\\0", "1.1.0"},
                                           VersionPair{"backslash_in_the_latest", "1.0.0", "1.1\\0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a patch applied -----------------------------------------------------------

TEST_F(IncrementalUpdate, AppliesTheFirstMatchingPatch) {
    // The records test how far the search reads. The numeric from_version is passed over even
    // though url and size are missing, so those two are needed only from the matching record. The
    // empty object at the end would make the update fail if it were read, as the BadManifest cases
    // show.
    offer({json{{"from_version", 100}, {"to_version", "1.1.0"}},  // read, but no text: no match
           record("1.0.0", "1.0.5", "/p/partial.zip", 1),
           record("1.0.0", "1.1.0", "/p/first.zip", static_cast<double>(patch.size())),
           record("1.0.0", "1.1.0", "/p/second.zip", static_cast<double>(patch.size())),
           json::object()});  // after the match: never read
    serve("/p/first.zip", patch);
    serve("/p/second.zip", package_bytes(tmp / "second.zip", {{"Velmora.exe", "second"}}));

    ASSERT_TRUE(run()) << diagnostics();
    // Sizes are shown in MB with one decimal, so this tiny patch appears as 0.0.
    EXPECT_THAT(out, ElementsAre("[增量更新] 找到补丁包: " + server.origin() + "/p/first.zip (0.0 MB)",
                                 "[完整性检查通过] 版本 1.0.0，文件数量: 200"));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
    EXPECT_EQ(read_file(install / "_internal" / "new.txt"), "new");
    EXPECT_EQ(read_file(install / "_internal" / "python310.dll"), "critical");  // untouched by the patch
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    EXPECT_FALSE(fs::exists(patch_file()));
    EXPECT_EQ(server.requests_for("/p/first.zip").size(), 1u);
    EXPECT_THAT(server.requests_for("/p/second.zip"), IsEmpty());
    // Without a range header the download asks for the whole file rather than for the rest of an
    // earlier one.
    EXPECT_FALSE(server.requests_for("/p/first.zip")[0].header("range").has_value());

    // The number of chunk reports depends on how the body arrives, so they are taken out here and
    // the fixed reports are compared exactly.
    EXPECT_THAT(log.without("下载中... "),
                ElementsAre(Report{0, 100, "检查是否有增量包..."}, Report{5, 100, "下载增量包 (0.0 MB)..."},
                            Report{75, 100, "正在应用增量更新..."}, Report{100, 100, "增量更新完成 (1.1.0)"}));
    ASSERT_FALSE(log.with("下载中... ").empty());
    // With the true size announced, the last chunk gives 5 + trunc(1 * 70) = 75, the same value
    // that the applying report then carries.
    EXPECT_EQ(log.with("下载中... ").back(), (Report{75, 100, "下载中... 0.0 / 0.0 MB"}));
}

struct SizeCase {
    const char* name;
    // 1.0 announces the real size. 0.5 announces half, so downloaded / size ends at about 2 and
    // the last report is 5 + 140 = 145.
    double announced_share;  // announced size / body size
    int last_value;
    const char* last_text;
    const char* size_text;
};

class ChunkReports : public IncrementalUpdate, public ::testing::WithParamInterface<SizeCase> {};

// A 3 MB body, announced whole or as half of it: one report per chunk of at
// most 8192 bytes, 5 + trunc(downloaded / size * 70), never clamped.
TEST_P(ChunkReports, OneReportPerChunkWithoutClamp) {
    const SizeCase c = GetParam();
    // Random bytes hardly compress, so the package stays close to 3 MB and the texts 3.0 and 1.5
    // hold.
    const std::string body = package_bytes(
        tmp / "big.zip", {{"Velmora.exe", "patched exe"}, {"_internal/blob.bin", random_bytes(3 * 1024 * 1024, 42)}});
    // Rounding down can push the final ratio slightly above 2 when the body length is odd. The
    // truncation in the formula absorbs that, so the last value is still 145.
    const double size = std::floor(static_cast<double>(body.size()) * c.announced_share);
    offer({record("1.0.0", "1.1.0", "/p/big.zip", size)});
    serve("/p/big.zip", body);

    ASSERT_TRUE(run()) << diagnostics();
    const auto chunks = log.with("下载中... ");
    // Division rounded up: 3145728 bytes need at least 384 reports, and one byte more needs 385.
    // It is a lower bound because a read may return fewer than 8192 bytes.
    EXPECT_GE(chunks.size(), (body.size() + 8191) / 8192);
    // Starts at the value of the report that opens the download, so the first chunk may not fall
    // below it; equal neighbours are allowed because many chunks share one percent value.
    int previous = 5;
    for (const auto& r : chunks) {
        EXPECT_GE(r.current, previous);
        previous = r.current;
    }
    EXPECT_EQ(chunks.back(), (Report{c.last_value, 100, c.last_text}));
    EXPECT_EQ(log.reports[1], (Report{5, 100, std::string("下载增量包 (") + c.size_text + " MB)..."}));
    EXPECT_EQ(log.reports.back(), (Report{100, 100, "增量更新完成 (1.1.0)"}));
}

// A record's size only feeds the reports: a body twice as long climbs to 145
// (the window clamps what it shows).
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkReports,
                         ::testing::Values(SizeCase{"announced_whole", 1.0, 75, "下载中... 3.0 / 3.0 MB", "3.0"},
                                           SizeCase{"announced_half", 0.5, 145, "下载中... 3.0 / 1.5 MB", "1.5"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Size 0: the patch downloads and applies, without a report per chunk.
TEST_F(IncrementalUpdate, SizeZeroDownloadsWithoutChunkReports) {
    // A size of 0 cannot serve as the divisor of the progress formula. The expected list therefore
    // goes from 5 straight to 75.
    offer({record("1.0.0", "1.1.0", "/p/a.zip", 0)});
    serve("/p/a.zip", patch);
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
    EXPECT_THAT(log.reports,
                ElementsAre(Report{0, 100, "检查是否有增量包..."}, Report{5, 100, "下载增量包 (0.0 MB)..."},
                            Report{75, 100, "正在应用增量更新..."}, Report{100, 100, "增量更新完成 (1.1.0)"}));
}

#ifndef _WIN32
// A record that announces 10^12 bytes and a body that does not end: the body
// stops at the first write the disk refuses (here the process's file size
// limit stands in for a full disk), and no patch file is left behind.
TEST_F(IncrementalUpdate, AHostileSizeLeavesNoPatchFile) {
    offer({record("1.0.0", "1.1.0", "/p/endless.zip", 1e12)});
    const std::string body = random_bytes(4 * 1024 * 1024, 9);
    server.on("GET", "/p/endless.zip", [body](const TestRequest&, TestResponse& w) {
        w.body = body;
        // Sent chunked, so the response carries no Content-Length that could reveal the real
        // length in advance.
        w.chunked = true;
    });
    {
        // The 1 MiB limit lies below the 4 MiB body, so a write fails before the download
        // completes. The block ends the life of the limit object before the assertions run.
        FileSizeLimit full_disk(1024 * 1024);
        EXPECT_FALSE(run());
    }
    expect_failure_diagnostic();
    EXPECT_FALSE(fs::exists(patch_file()));
    expect_installation_unchanged();
}
#endif

// A patch that changes nothing but the version is an empty archive: still a patch.
TEST_F(IncrementalUpdate, AnEmptyPatchOnlyRecordsTheVersion) {
    // An archive without entries consists of the 22-byte end record alone: the 4-byte signature
    // and 18 zero bytes for its counts, sizes, offset and comment length.
    const std::string empty = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    offer({record("1.0.0", "1.1.0", "/p/empty.zip", static_cast<double>(empty.size()))});
    serve("/p/empty.zip", empty);
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_EQ(read_file(install / "Velmora.exe"), "old exe");
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    // The marker for an unfinished installation must not remain after a successful update, even
    // when there was nothing to extract.
    EXPECT_FALSE(fs::exists(install / velmora::kUnfinishedMarkerName));
}

TEST_F(IncrementalUpdate, StalePatchFileIsOverwrittenNotAppended) {
    // The old file is far longer than the patch, so writing without truncation would leave z bytes
    // behind the archive, and appending would put them in front of it.
    write_file(patch_file(), std::string(100000, 'z'));
    offer({record("1.0.0", "1.1.0", "/p/a.zip", static_cast<double>(patch.size()))});
    serve("/p/a.zip", patch);
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
}

// ---- failures ------------------------------------------------------------------

TEST_F(IncrementalUpdate, IncompleteInstallationIsNotPatched) {
    // One missing core file is enough to refuse the patch. The expected output fixes the order:
    // the patch is found first, then the installation is checked, and the download never begins.
    fs::remove(install / "_internal" / "_ssl.pyd");
    offer({record("1.0.0", "1.1.0", "/p/a.zip", 2048)});
    serve("/p/a.zip", patch);
    EXPECT_FALSE(run()) << diagnostics();
    EXPECT_THAT(out, ElementsAre("[增量更新] 找到补丁包: " + server.origin() + "/p/a.zip (0.0 MB)",
                                 "[完整性检查失败] 缺少 1 个核心文件:", "  - _internal/_ssl.pyd",
                                 "[增量更新失败] 本地安装不完整，需要下载完整包"));
    // The second report goes back to 0 and announces the switch to the full update. This false
    // carries no exception diagnostic, unlike the failures below.
    EXPECT_THAT(log.reports, ElementsAre(Report{0, 100, "检查是否有增量包..."},
                                         Report{0, 100, "本地安装不完整，切换到完整更新..."}));
    EXPECT_EQ(requests_outside_manifest(), 0u);
    EXPECT_FALSE(fs::exists(patch_file()));
}

class BadManifest : public IncrementalUpdate, public ::testing::WithParamInterface<TextCase> {};

// A malformed manifest is reported as a failure and not as "no patch". It comes to light before
// the integrity check, so there is one progress report and no request for the patch, although the
// patch is served.
TEST_P(BadManifest, IsAFailureOfTheUpdate) {
    set_manifest(GetParam().text);
    serve("/p/a.zip", patch);
    EXPECT_FALSE(run()) << diagnostics();
    expect_failure_diagnostic();
    EXPECT_THAT(lines_starting("[完整性检查"), IsEmpty());
    EXPECT_EQ(requests_outside_manifest(), 0u);
    EXPECT_FALSE(fs::exists(patch_file()));
    EXPECT_THAT(log.reports, ElementsAre(Report{0, 100, "检查是否有增量包..."}));
}

// In the first case the second record would match, but the search has to read the record ahead of
// it and fails there. The cases without url or size have matching versions, so the fields are
// missed only once the record has been chosen.
INSTANTIATE_TEST_SUITE_P(
    Manifests, BadManifest,
    ::testing::Values(
        TextCase{"a_record_ahead_without_from_version",
                 R"({"patches": [{"to_version": "1.1.0", "url": "/p/a.zip", "size": 1},
                        {"from_version": "1.0.0", "to_version": "1.1.0", "url": "/p/a.zip", "size": 1}]})"},
        TextCase{"without_to_version", R"({"patches": [{"from_version": "1.0.0", "url": "/p/a.zip", "size": 1}]})"},
        TextCase{"without_url", R"({"patches": [{"from_version": "1.0.0", "to_version": "1.1.0", "size": 1}]})"},
        TextCase{"without_size",
                 R"({"patches": [{"from_version": "1.0.0", "to_version": "1.1.0", "url": "/p/a.zip"}]})"},
        TextCase{"size_as_text",
                 R"({"patches": [{"from_version": "1.0.0", "to_version": "1.1.0", "url": "/p/a.zip", "size": "1"}]})"},
        TextCase{"url_as_number",
                 R"({"patches": [{"from_version": "1.0.0", "to_version": "1.1.0", "url": 7, "size": 1}]})"},
        TextCase{"record_not_an_object", R"({"patches": [["1.0.0", "1.1.0"]]})"},
        TextCase{"patches_not_an_array", R"({"patches": {"from_version": "1.0.0"}})"},
        TextCase{"manifest_not_an_object", R"(["not", "an", "object"])"},
        TextCase{"html_page", "<html>Bad Gateway</html>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IncrementalUpdate, UnreachableServiceIsAFailure) {
    // Replaces the origin that SetUp set, so even the manifest request finds nobody listening.
    set_server_url("https://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_FALSE(run()) << diagnostics();
    expect_failure_diagnostic();
    EXPECT_THAT(err, HasSubstr("cannot connect"));
}

// The 404 status alone does not stop the update: the page is saved and the last report is the
// applying one, so the failure arises when the file is treated as an archive.
TEST_F(IncrementalUpdate, ErrorPageSavedAsPatchFails) {
    offer({record("1.0.0", "1.1.0", "/p/a.zip", 4096)});
    const std::string page = "<html><body>404 Not Found</body></html>";
    serve("/p/a.zip", page, {}, 404);
    EXPECT_FALSE(run()) << diagnostics();
    expect_failure_diagnostic();
    EXPECT_FALSE(fs::exists(patch_file()));  // of no use to any later attempt
    expect_installation_unchanged();
    EXPECT_EQ(log.reports.back(), (Report{75, 100, "正在应用增量更新..."}));
}

TEST_F(IncrementalUpdate, PatchFileLiesBesideAnInstallationNamedWithATrailingSeparator) {
    offer({record("1.0.0", "1.1.0", "/p/a.zip", 4096)});
    serve("/p/a.zip", patch);
    // For a path that ends in a separator, parent_path removes only the separator: the parent of
    // "x/Velmora/" is "x/Velmora". Taken as it stands, that would place the patch inside the
    // installation.
    install = fs::u8path(install.u8string() + "/");
    log.cancel_at = "正在应用增量更新...";  // a cancellation leaves the file where it was written
    EXPECT_THROW(run(), CancelledError);
    EXPECT_TRUE(fs::exists(patch_file()));
    EXPECT_FALSE(fs::exists(install / "patch-1.0.0-to-1.1.0.zip"));
}

TEST_F(IncrementalUpdate, UnwritableVersionFileFailsAfterExtraction) {
    fs::remove(install / "version.txt");
    // A directory with something in it takes the place of version.txt, so it can neither be opened
    // as a file for writing nor removed as an empty directory.
    fs::create_directories(install / "version.txt" / "blocked");
    offer({record("1.0.0", "1.1.0", "/p/a.zip", static_cast<double>(patch.size()))});
    serve("/p/a.zip", patch);
    EXPECT_FALSE(run()) << diagnostics();
    expect_failure_diagnostic();
    // The new content shows that extraction comes before the version is recorded, and that a
    // failure at the second step does not restore the files.
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");  // nothing is undone
    EXPECT_FALSE(fs::exists(patch_file()));
}

// ---- the delta beside the patch --------------------------------------------------

fs::path delta_file(const fs::path& tmp) { return tmp / "delta-1.0.0-to-1.1.0.vdelta"; }

// A delta that fails (here: its bytes are not the ones the record names) is
// removed, and the plain patch does the update.
TEST_F(IncrementalUpdate, AFailedDeltaIsRemovedAndThePatchApplies) {
    json with_delta = record("1.0.0", "1.1.0", "/p/a.zip", static_cast<double>(patch.size()));
    // The size of 11 is the true length of "not a delta", which leaves the digest as the one thing
    // that does not fit.
    with_delta["delta"] = {{"url", "/p/d.vdelta"}, {"size", 11}, {"sha256", std::string(64, 'a')}};
    offer({with_delta});
    serve("/p/d.vdelta", "not a delta");
    serve("/p/a.zip", patch);
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_THAT(out, Contains(HasSubstr("[差分更新失败] ")));
    // One request: the failed delta is not fetched again before the update turns to the patch.
    EXPECT_EQ(server.requests_for("/p/d.vdelta").size(), 1u);
    EXPECT_FALSE(fs::exists(delta_file(tmp.path())));
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
}

// A delta whose size does not fit the disk is not asked for at all.
TEST_F(IncrementalUpdate, ADeltaLargerThanTheDiskIsNotDownloaded) {
    json with_delta = record("1.0.0", "1.1.0", "/p/a.zip", static_cast<double>(patch.size()));
    // 2^50 bytes is 1 PiB, more than the disk of a test machine has free. The ull suffix is needed
    // because shifting a 32-bit int by 50 is undefined.
    with_delta["delta"] = {{"url", "/p/d.vdelta"}, {"size", 1ull << 50}, {"sha256", std::string(64, 'a')}};
    offer({with_delta});
    serve("/p/d.vdelta", "never asked");
    serve("/p/a.zip", patch);
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_THAT(out, Contains(AllOf(HasSubstr("[差分更新失败] "), HasSubstr("磁盘空间不足"))));
    EXPECT_THAT(server.requests_for("/p/d.vdelta"), IsEmpty());
    EXPECT_FALSE(fs::exists(delta_file(tmp.path())));
    EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
}

// ---- cancellation ----------------------------------------------------------------

class Cancellation : public IncrementalUpdate, public ::testing::WithParamInterface<TextCase> {};

// Cancels at a different stage in each case. A cancellation is no failure, so it leaves neither an
// exception line nor stderr output, and the report that cancelled is the last one made. In the
// done case even the final report can still throw, so run does not return true.
TEST_P(Cancellation, PassesOutUnchanged) {
    const std::string body = package_bytes(
        tmp / "big.zip", {{"Velmora.exe", "patched exe"}, {"_internal/blob.bin", random_bytes(1024 * 1024, 42)}});
    offer({record("1.0.0", "1.1.0", "/p/big.zip", static_cast<double>(body.size()))});
    serve("/p/big.zip", body);
    log.cancel_at = GetParam().text;

    EXPECT_THROW(run(), CancelledError);
    EXPECT_THAT(lines_starting("[增量更新异常]"), IsEmpty());
    EXPECT_TRUE(err.empty()) << err;
    // Compares the beginning only, because the download reports continue with sizes after the
    // given text.
    EXPECT_THAT(log.reports.back().status, StartsWith(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Reports, Cancellation,
                         ::testing::Values(TextCase{"looking_for_a_patch", "检查是否有增量包..."},
                                           TextCase{"download_starts", "下载增量包"},
                                           TextCase{"mid_download", "下载中... "},
                                           TextCase{"applying", "正在应用增量更新..."},
                                           TextCase{"done", "增量更新完成"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IncrementalUpdate, CancellationMidBodyKeepsThePartialFile) {
    const std::string body = package_bytes(
        tmp / "big.zip", {{"Velmora.exe", "patched exe"}, {"_internal/blob.bin", random_bytes(2 * 1024 * 1024, 42)}});
    offer({record("1.0.0", "1.1.0", "/p/big.zip", static_cast<double>(body.size()))});
    serve("/p/big.zip", body);
    int chunks = 0;
    log.on_report = [&](const Report& r) {
        // The counter goes up only for chunk reports, as && skips it for other texts. At the third
        // one at most 3 * 8192 = 24576 bytes have been reported, a small part of a body of about 2
        // MB, so the file must be partly written.
        if (r.status.rfind("下载中... ", 0) == 0 && ++chunks == 3) throw CancelledError();
    };

    EXPECT_THROW(run(), CancelledError);
    // Exactly these two lines: the cancellation adds no line of its own.
    EXPECT_THAT(out, ElementsAre(HasSubstr("[增量更新] 找到补丁包"), HasSubstr("[完整性检查通过]")));
    ASSERT_TRUE(fs::exists(patch_file()));
    EXPECT_GT(fs::file_size(patch_file()), 0u);
    EXPECT_LT(fs::file_size(patch_file()), body.size());
    expect_installation_unchanged();
}

// ---- the patch url and the digest ---------------------------------------------------

class ForeignUrl : public IncrementalUpdate, public ::testing::WithParamInterface<TextCase> {
protected:
    // Listens on a port of its own and records what it is asked, so a url that leads away from the
    // origin becomes visible as a request.
    TestHttpsServer elsewhere;
};

// {port} is the port of a second local service that must never be asked.
TEST_P(ForeignUrl, IsRefusedWithoutAnyRequest) {
    // Both servers answer with a valid patch, so a url wrongly accepted would lead to an applied
    // update or a recorded request and could not hide behind a 404.
    elsewhere.on_any([this](const TestRequest&, TestResponse& w) { w.body = patch; });
    elsewhere.start();
    std::string url = GetParam().text;
    // Starting over from the front is fine because the inserted digits never contain the
    // placeholder. The 6 is the length of "{port}".
    for (auto at = url.find("{port}"); at != std::string::npos; at = url.find("{port}")) {
        url.replace(at, 6, std::to_string(elsewhere.port()));
    }
    offer({record("1.0.0", "1.1.0", url, static_cast<double>(patch.size()))});
    server.on_any([this](const TestRequest&, TestResponse& w) { w.body = patch; });

    EXPECT_FALSE(run()) << diagnostics();
    expect_failure_diagnostic();
    // No integrity line appears, so the url is refused before the installation is even looked at.
    EXPECT_THAT(lines_starting("[完整性检查"), IsEmpty());
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
    EXPECT_EQ(requests_outside_manifest(), 0u);
    EXPECT_FALSE(fs::exists(patch_file()));
    expect_installation_unchanged();
}

// Several cases change meaning when joined to the origin: "@" turns the origin's host into user
// info, ":{port}" runs on from its port and ".localhost" lengthens its host name. The NUL case
// gives its length, 10 for "/p/a.zip", NUL and x; without it the text would end at the NUL and be
// an ordinary valid path.
INSTANTIATE_TEST_SUITE_P(Urls, ForeignUrl,
                         ::testing::Values(TextCase{"empty", ""}, TextCase{"relative", "p/a.zip"},
                                           TextCase{"other_origin", "https://127.0.0.1:{port}/p/a.zip"},
                                           TextCase{"user_info", "@127.0.0.1:{port}/p/a.zip"},
                                           TextCase{"port_only", ":{port}/p/a.zip"},
                                           TextCase{"host_suffix", ".localhost:{port}/p/a.zip"},
                                           TextCase{"slash_and_backslash", "/\\127.0.0.1:{port}/p/a.zip"},
                                           TextCase{"two_backslashes", "\\\\127.0.0.1:{port}/p/a.zip"},
                                           TextCase{"header_injection", "/p/a.zip\r\nHost: 127.0.0.1:{port}"},
                                           TextCase{"nul", std::string("/p/a.zip\0x", 10)},
                                           TextCase{"blank", "/p/a b.zip"}, TextCase{"tab", "/p/a.zip\t"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Put behind the origin, "//host:port/x" is a path on the origin, not another host.
TEST_F(IncrementalUpdate, TwoSlashesAfterTheOriginStayOnIt) {
    TestHttpsServer elsewhere;
    elsewhere.on_any([this](const TestRequest&, TestResponse& w) { w.body = patch; });
    elsewhere.start();
    // The text looks like a reference to another host, but the origin stands in front of it. The
    // request therefore carries both slashes in its path, which requests_for checks.
    const std::string url = "//127.0.0.1:" + std::to_string(elsewhere.port()) + "/p/a.zip";
    offer({record("1.0.0", "1.1.0", url, static_cast<double>(patch.size()))});
    server.on_any([this](const TestRequest&, TestResponse& w) { w.body = patch; });
    ASSERT_TRUE(run()) << diagnostics();
    EXPECT_THAT(out, Contains("[增量更新] 找到补丁包: " + server.origin() + url + " (0.0 MB)"));
    EXPECT_EQ(server.requests_for(url).size(), 1u);
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
}

// A redirect of the patch request is followed only on our own origin; off it,
// the update fails before anything is asked there. An "@" in the path is a
// path character like any other.
TEST_F(IncrementalUpdate, RedirectsStayOnTheOrigin) {
    TestHttpsServer elsewhere;
    elsewhere.on_any([this](const TestRequest&, TestResponse& w) { w.body = patch; });
    elsewhere.start();
    server.on("GET", "/p/away.zip",
              [&](const TestRequest&, TestResponse& w) { w.redirect(elsewhere.url("/p/a.zip")); });
    offer({record("1.0.0", "1.1.0", "/p/away.zip", static_cast<double>(patch.size()))});
    // This run must leave the installation at 1.0.0, because the second half of the test updates
    // the same installation.
    EXPECT_FALSE(run()) << diagnostics();
    EXPECT_THAT(diagnostics(), HasSubstr("a redirect to another origin is not followed"));
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
    expect_installation_unchanged();

    // The redirect target is a bare path and so stays on the origin. The new manifest and handlers
    // replace the first scenario while the server keeps running.
    server.on("GET", "/p/user@127.0.0.1/near.zip",
              [this](const TestRequest&, TestResponse& w) { w.redirect("/p/a.zip"); });
    serve("/p/a.zip", patch);
    offer({record("1.0.0", "1.1.0", "/p/user@127.0.0.1/near.zip", static_cast<double>(patch.size()))});
    EXPECT_TRUE(run()) << diagnostics();
    EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
    // The second server keeps its record across both runs, so this covers the refused redirect as
    // well as the followed one.
    EXPECT_THAT(elsewhere.requests(), IsEmpty());
}

struct DigestCase {
    const char* name;
    bool correct;      // the sha-256 value matches the body
    bool with_sha256;  // the header names sha-256 at all
    bool expect_applied;
};

class ReprDigest : public IncrementalUpdate, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(ReprDigest, PatchMustMatchBeforeExtraction) {
    const DigestCase c = GetParam();
    // The wrong value is a real digest of other bytes. It is well formed, so it is refused for not
    // matching and not for being unreadable.
    const std::string digest = sha256_base64(c.correct ? patch : patch + "tampered");
    // A sha-512 digest has 64 bytes, which makes 86 base64 characters and "==". This filler does
    // not belong to the patch, yet the update is applied in the matching and no_sha256 cases, so
    // the sha-512 entry is not compared.
    const std::string header = c.with_sha256 ? "sha-512=:" + std::string(86, 'A') + "==:, sha-256=:" + digest + ":"
                                             : "sha-512=:" + std::string(86, 'A') + "==:";
    offer({record("1.0.0", "1.1.0", "/p/a.zip", static_cast<double>(patch.size()))});
    serve("/p/a.zip", patch, {{"Repr-Digest", header}});

    EXPECT_EQ(run(), c.expect_applied);
    if (c.expect_applied) {
        EXPECT_EQ(read_file(install / "Velmora.exe"), "patched exe");
        EXPECT_EQ(read_file(install / "version.txt"), "1.1.0");
    } else {
        expect_failure_diagnostic();
        EXPECT_THAT(lines_starting("[增量更新异常]")[0], HasSubstr("sha-256"));
        expect_installation_unchanged();
        // The digest is compared before the applying stage is announced, so a mismatch ends the
        // update before extraction.
        EXPECT_NE(log.reports.back().status, "正在应用增量更新...");
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, ReprDigest,
                         ::testing::Values(DigestCase{"matching", true, true, true},
                                           DigestCase{"mismatch", false, true, false},
                                           DigestCase{"no_sha256", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
