// Slow answers over the local HTTPS test service: a package, patch or delta
// that trickles in fails within the low-speed window (a package after its ten
// passes), and a delta past its deadline leaves the update to the plain patch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"
#include "provisioning/download_error.h"
#include "provisioning/downloader.h"
#include "provisioning/settings/timing.h"
#include "sample_installation.h"
#include "test_files.h"
#include "test_https_server.h"
#include "tools/release/delta_builder.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using velmora::test::read_file;
using velmora::test::TestRequest;
using velmora::test::TestResponse;
using velmora::test::tree_digests;
using velmora::test::write_file;

namespace {

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so a package
// holding them stays large enough to be slowed down.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// A trickle after a quick start: the start is progress, the rest is far below the rate.
void trickle(const TestRequest& r, TestResponse& w, const std::string& bytes) {
    w.bytes(r, bytes);
    // The package test's lower bound of 10 * 1000 kept bytes rests on this 1000-byte start, so the
    // two figures change together.
    w.stall_after(1000, 1ms);
    w.drip(50ms);
}

class SlowDownload : public velmora::test::SampleInstallation {
protected:
    SlowDownload() : SampleInstallation(16 * 1024) {
        std::string pak = random_bytes(1 << 20, 7);
        write_file(work / "1.0.0" / "_internal" / "data" / "world.pak", pak);
        // world.pak differs between the versions only in these 4096 bytes of its 1 MiB, which
        // leaves a delta plenty of unchanged data to reuse. Both trees must be complete before the
        // packages are built from them.
        pak.replace(300000, 4096, random_bytes(4096, 8));
        write_file(work / "1.1.0" / "_internal" / "data" / "world.pak", pak);
        const fs::path releases = work / "releases";
        velmora::release::make_full_package(work / "1.1.0", "1.1.0", releases);
        const auto patch =
            velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
        const auto delta =
            velmora::release::make_delta_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
        files["/api/version/download/1.1.0"] = read_file(releases / "Velmora-1.1.0.zip");
        files["/api/version/patch/patch.zip"] = read_file(patch.file);
        files["/api/version/patch/delta.vdelta"] = read_file(delta.file);
        // Size and digest in the manifest are computed from the very bytes the server hands out,
        // so a failing delta in these tests fails for its speed and not for a mismatch.
        const std::string& delta_bytes = files["/api/version/patch/delta.vdelta"];
        manifest = json{{"latest_version", "1.1.0"},
                        {"patches",
                         {{{"from_version", "1.0.0"},
                           {"to_version", "1.1.0"},
                           {"url", "/api/version/patch/patch.zip"},
                           {"size", patch.size},
                           {"delta",
                            {{"url", "/api/version/patch/delta.vdelta"},
                             {"size", delta_bytes.size()},
                             {"sha256", velmora::hex::encode(velmora::sha256::of(delta_bytes))}}}}}}}
                       .dump();

        server.on("GET", "/api/version/check", [this](const TestRequest&, TestResponse& w) { w.json(manifest); });
        server.on_any([this](const TestRequest& r, TestResponse& w) {
            std::lock_guard<std::mutex> lock(mutex);
            auto file = files.find(r.path);
            if (file == files.end()) return w.text("not found", 404);
            // HEAD is answered before the slow table is consulted, so only the transfer of a body
            // is slowed.
            if (r.method == "HEAD") {
                w.body = file->second;
                return;
            }
            if (slow.count(r.path)) return slow[r.path](r, w, file->second);
            w.bytes(r, file->second);
        });
        server.start();
        velmora::set_server_url(server.origin());

        // The timings are shared by reference with the code under test. Pauses of 1 ms keep the
        // retries short, and the 200 ms window bounds how long a trickle is put up with.
        auto& t = velmora::timing();
        t.version_retry_pause = t.pass_retry_pause = t.failed_pass_pause = 1ms;
        t.low_speed_rate = 10000;
        t.low_speed_window = 200ms;
    }

    // Puts version 1.0.0 in place as the starting point for an update. The parent directory comes
    // first because the recursive copy creates only the last level, and version.txt is written
    // after the copy so that it holds 1.0.0 in either case.
    void install_1_0_0() {
        fs::create_directories(install.parent_path());
        fs::copy(work / "1.0.0", install, fs::copy_options::recursive);
        write_file(install / "version.txt", "1.0.0");
    }

    // Gives the digests expected of the install directory after an update: the release tree plus
    // version.txt, which holds the bare version string. Maps compare entry by entry, so a missing
    // or additional entry fails as well.
    std::map<std::string, std::string> installed_as(const std::string& v) {
        auto digests = tree_digests(work / v);
        digests["version.txt"] = "-:" + velmora::hex::encode(velmora::sha256::of(v));
        return digests;
    }

    // Counts downloads of a path; HEAD requests for the same path are left out.
    std::size_t gets(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server.requests_for(path)) n += r.method == "GET";
        return n;
    }

    velmora::test::TrustTestCa trust;
    velmora::test::ScopedTiming saved;
    velmora::test::TestHttpsServer server;
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Maps a path to the function that shapes its answer from the stored bytes. A path without an
    // entry is served at full speed.
    std::map<std::string, std::function<void(const TestRequest&, TestResponse&, const std::string&)>> slow;
    std::string manifest;
};

// No earlier version is installed here, so the full package is what gets downloaded. Ten passes
// with a 200 ms window take about 2 s, far below the 20 s limit.
TEST_F(SlowDownload, ATrickledPackageCountsAsFailedPassesUntilTheBudgetIsSpent) {
    slow["/api/version/download/1.1.0"] = trickle;
    velmora::test::CaptureStdout out;
    const auto start = std::chrono::steady_clock::now();
    std::string message;
    try {
        velmora::check_and_download_main_program(nullptr);
        ADD_FAILURE() << "a trickle installed";
    } catch (const velmora::DownloadError& e) {
        message = e.what();
    }
    // Each pass brought bytes, and still the ten passes are the budget.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(gets("/api/version/download/1.1.0"), 10u);
    EXPECT_THAT(message, HasSubstr("下载失败，已重试 10 次"));
    EXPECT_THAT(message, HasSubstr("错误: 下载速度过低"));
    std::size_t broken = 0, failed = 0;
    for (const auto& line : out.lines()) {
        // rfind with position 0 tests for a prefix. Each pass is expected to log one line of
        // either kind, hence ten of both.
        broken += line.rfind("[下载中断]", 0) == 0;
        failed += line.rfind("[网络错误]", 0) == 0;
    }
    EXPECT_EQ(broken, 10u);
    EXPECT_EQ(failed, 10u);
    // What came is kept for the next run.
    const fs::path package = install / "Velmora-1.1.0.zip";
    ASSERT_TRUE(fs::exists(package));
    // Ten starts of 1000 bytes add up to this size only if each pass continues the file the one
    // before it left.
    EXPECT_GE(fs::file_size(package), 10 * 1000u);
    slow.clear();
    ASSERT_TRUE(velmora::check_and_download_main_program(nullptr).first);
    EXPECT_EQ(tree_digests(install), installed_as("1.1.0"));
}

// Walks the fallback order of an update: delta, then plain patch, then full package. In each case
// the delta and the patch are requested exactly once, so neither is retried after a slow answer.
TEST_F(SlowDownload, ASlowPatchOrDeltaEndsWithinItsLimitAndTheUpdateStillArrives) {
    struct Case {
        const char* name;
        // Null when arrange sets up the slow answer by itself.
        const char* slow_path;
        std::function<void()> arrange;
        const char* diagnostic;
        std::size_t full_downloads;  // the full package when the plain patch failed too
    } const cases[] = {
        {"a trickled delta: the plain patch", "/api/version/patch/delta.vdelta", [] {}, "[增量更新成功]", 0},
        {"a trickled patch after a trickled delta: the full package", "/api/version/patch/patch.zip",
         [this] { slow["/api/version/patch/delta.vdelta"] = trickle; }, "下载速度过低", 1},
        {"a delta past its deadline: the plain patch", nullptr,
         [this] {
             auto& t = velmora::timing();
             // No transfer is slower than a rate of 0, so it is the 300 ms deadline that ends this
             // delta.
             t.low_speed_rate = 0;
             t.delta_deadline = 300ms;
             slow["/api/version/patch/delta.vdelta"] = [](const TestRequest& r, TestResponse& w,
                                                          const std::string& bytes) {
                 w.bytes(r, bytes);
                 w.drip(20ms);
             };
         },
         "[增量更新成功]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop, because arrange may change the timings.
        velmora::test::ScopedTiming restore;
        slow.clear();
        // Each case starts from a clean 1.0.0 with an empty slow table and no recorded requests;
        // otherwise the counts below would include those of the case before.
        fs::remove_all(install);
        install_1_0_0();
        if (c.slow_path) slow[c.slow_path] = trickle;
        c.arrange();
        server.clear_requests();
        velmora::test::CaptureStdout out;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(velmora::check_and_download_main_program(nullptr).first);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(tree_digests(install), installed_as("1.1.0"));
        EXPECT_EQ(gets("/api/version/patch/delta.vdelta"), 1u);
        EXPECT_EQ(gets("/api/version/patch/patch.zip"), 1u);
        EXPECT_EQ(gets("/api/version/download/1.1.0"), c.full_downloads);
        EXPECT_THAT(out.text(), HasSubstr(c.diagnostic));
    }
}

}  // namespace
