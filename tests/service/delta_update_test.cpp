// Delta updates from velmora-release through the reference service to the
// launcher's provisioning: preferred when offered, and every way it can go
// wrong ends in the plain patch with the same installation.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"
#include "provisioning/delta/delta_apply.h"
#include "provisioning/downloader.h"
#include "provisioning/settings/server_url.h"
#include "sample_installation.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/delta_builder.h"
#include "tools/release/release_tool.h"

// posix_spawn takes the environment as an argument; passing the process's own hands the child the
// variables set around the spawn.
extern char** environ;

namespace fs = std::filesystem;
using velmora::test::read_file;
using velmora::test::tree_digests;
using velmora::test::write_file;

namespace {

// The same seed gives the same bytes on every run. Random bytes hardly compress, so package sizes
// follow the amount of data that really has to be carried.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Starts each test with 1.0.0 installed and 1.1.0 published as a full package, a patch and a
// delta. Tests call provision() for the update, compare the result with installed_as(), and read
// from the service's request counts which package was fetched.
class DeltaUpdate : public velmora::test::SampleInstallation {
protected:
    DeltaUpdate() : SampleInstallation(64 * 1024) {
        // A large data file that changes a little: what deltas are for.
        std::string pak = random_bytes(12 << 20, 7);
        // Both trees need their world.pak before any package is made from them. The old one is 12
        // MiB; the new one differs in 4096 bytes at offset 5 MiB and keeps its length.
        write_file(work / "1.0.0" / "_internal" / "data" / "world.pak", pak);
        pak.replace(5 << 20, 4096, random_bytes(4096, 8));
        write_file(work / "1.1.0" / "_internal" / "data" / "world.pak", pak);
        // Provisioning takes no address as an argument, so it has to be set before the first
        // provision().
        velmora::set_server_url(service.origin());

        velmora::release::make_full_package(work / "1.0.0", "1.0.0", service.releases_dir());
        // 1.0.0 is installed while it is the sole published version; with 1.1.0 already there this
        // run would not leave the old version to update from. EXPECT_ is used because ASSERT_
        // cannot be used in a constructor.
        EXPECT_TRUE(provision().first);
        velmora::release::make_full_package(work / "1.1.0", "1.1.0", service.releases_dir());
        patch = velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0",
                                                     service.releases_dir());
        delta = velmora::release::make_delta_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0",
                                                     service.releases_dir());
    }

    // Runs the launcher's provisioning and records what it reports. The list is emptied first, so
    // statuses describes the last run alone.
    std::pair<bool, std::optional<fs::path>> provision() {
        statuses.clear();
        return velmora::check_and_download_main_program([this](int current, int, const std::string& status) {
            // Neighbouring reports with equal text are folded into the first one: (10, A), (20,
            // A), (30, B) leaves (10, A), (30, B).
            if (statuses.empty() || statuses.back().second != status) statuses.push_back({current, status});
        });
    }

    // The expected result as tree_digests() would give it: the release tree plus version.txt
    // holding exactly the version, without a newline. The maps are compared whole, so a left-over
    // file in the installation fails a test just as a missing one does.
    std::map<std::string, std::string> installed_as(const std::string& v) {
        auto files = tree_digests(work / v);
        files["version.txt"] = "-:" + velmora::hex::encode(velmora::sha256::of(v));
        return files;
    }

    // 1.0.0 installed afresh while 1.1.0 stays published (its full package is hidden meanwhile).
    void reinstall_old() {
        fs::remove_all(install);
        const fs::path full = service.releases_dir() / "Velmora-1.1.0.zip", aside = work / "Velmora-1.1.0.zip";
        fs::rename(full, aside);
        // A failed ASSERT_ here ends this helper alone; the calling test runs on with the failure
        // recorded.
        ASSERT_TRUE(provision().first);
        fs::rename(aside, full);
        ASSERT_EQ(read_file(install / "version.txt"), "1.0.0");
    }

    // The count grows over the life of the fixture's service, so tests that provision several
    // times compare the difference between two readings.
    std::size_t requests_for(const std::string& name) const {
        return service.requests_for("GET /api/version/patch/" + name);
    }

    velmora::test::RunningService service;
    velmora::release::PackageResult patch, delta;
    std::vector<std::pair<int, std::string>> statuses;
};

TEST_F(DeltaUpdate, IsPreferredAndReportsAsAPatch) {
    // Checks the test data first: the delta has to be under a twentieth of the patch, or
    // preferring it would prove little.
    ASSERT_LT(delta.size * 20, patch.size);
    velmora::test::CaptureStdout out;
    auto result = provision();
    ASSERT_TRUE(result.first);
    EXPECT_EQ(tree_digests(install), installed_as("1.1.0"));
    EXPECT_EQ(requests_for("delta-1.0.0-to-1.1.0.vdelta"), 1u);
    EXPECT_EQ(requests_for("patch-1.0.0-to-1.1.0.zip"), 0u);
    EXPECT_NE(out.text().find("[增量更新成功] 从 1.0.0 更新到 1.1.0"), std::string::npos) << out.text();
    // The delta is downloaded next to the installation folder and has to be gone after the update.
    EXPECT_FALSE(fs::exists(install.parent_path() / "delta-1.0.0-to-1.1.0.vdelta"));

    // The page sees a patch: the same texts, in the same order.
    std::vector<std::string> texts;
    // Download progress texts depend on timing and chunk sizes, so they are left out before the
    // order is compared.
    for (const auto& s : statuses)
        if (s.second.rfind("下载中... ", 0) != 0) texts.push_back(s.second);
    // The size appears in the expected text in MiB with one decimal: 524,288 bytes would read 0.5.
    const std::string size_mb = [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", static_cast<double>(delta.size) / 1024 / 1024);
        return std::string(b);
    }();
    EXPECT_EQ(texts, (std::vector<std::string>{"正在检查版本...", "发现新版本 1.1.0（当前 1.0.0），正在更新...",
                                               "检查是否有增量包...", "下载增量包 (" + size_mb + " MB)...",
                                               "正在应用增量更新...", "增量更新完成 (1.1.0)"}));
}

TEST_F(DeltaUpdate, AnythingWrongEndsInThePlainPatch) {
    const fs::path releases = service.releases_dir(), delta_file = delta.file;
    // Kept in memory because the cases overwrite the file; the loop writes it back before each
    // case.
    const std::string good = read_file(delta_file);
    // spoil runs between the reinstall and the update; delta_requests is how often the service
    // should then be asked for the delta, 0 when it should not be offered.
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::size_t delta_requests;
    };
    const Case cases[] = {
        {"an old file is not the one the delta was made from",
         [&] { write_file(install / "_internal" / "data" / "world.pak", random_bytes(12 << 20, 9)); }, 1},
        {"a damaged delta",
         [&] {
             std::string bytes = good;
             // Flips a single bit in the middle byte, so the length stays right and only the
             // content is wrong.
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(delta_file, bytes);
         },
         1},
        {"a delta larger than the patch is not offered",
         [&] { write_file(delta_file, good + std::string(patch.size, 'x')); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(delta_file, good);
        velmora::test::CaptureStdout quiet;
        // The order matters: the delta is restored first, then 1.0.0 is installed, and only then
        // is something spoiled, since the first case changes an installed file that a reinstall
        // would replace.
        reinstall_old();
        c.spoil();
        // Read after the reinstall, so that the differences below cover the update alone.
        const std::size_t deltas_before = requests_for("delta-1.0.0-to-1.1.0.vdelta"),
                          patches_before = requests_for("patch-1.0.0-to-1.1.0.zip");
        auto result = provision();
        ASSERT_TRUE(result.first);
        EXPECT_EQ(tree_digests(install), installed_as("1.1.0"));
        EXPECT_EQ(requests_for("delta-1.0.0-to-1.1.0.vdelta") - deltas_before, c.delta_requests);
        EXPECT_EQ(requests_for("patch-1.0.0-to-1.1.0.zip") - patches_before, 1u);
        // The failure message has to appear exactly when the delta was fetched: in the first two
        // cases it was tried and given up, in the third it was never asked for.
        EXPECT_EQ(c.delta_requests > 0, quiet.text().find("[差分更新失败]") != std::string::npos) << quiet.text();
    }
}

// Names and links that once misled the rebuild, end to end through velmora-release and the service.
TEST_F(DeltaUpdate, ATemporarysOldNameOrALinkWhereTemporariesGoChangesNothingButTheUpdate) {
    const fs::path releases = service.releases_dir();
    const fs::path outside = work / "outside";
    // A legal member that the engine once took for the temporary of world.pak, in both versions, changed.
    for (const char* v : {"1.0.0", "1.1.0"}) {
        // The same seed in both versions, so the two files differ in just the five bytes at offset
        // 500 and have equal length.
        std::string other = random_bytes(70000, 11);
        if (std::string(v) == "1.1.0") other.replace(500, 5, "OTHER");
        write_file(work / v / "_internal" / "data" / ".world.pak.delta-new", other);
    }
    // The trees have changed since the fixture packed them, so all four packages are made again.
    // The installed 1.0.0 still lacks the new file until reinstall_old() runs in each case.
    velmora::release::make_full_package(work / "1.0.0", "1.0.0", releases);
    velmora::release::make_full_package(work / "1.1.0", "1.1.0", releases);
    velmora::release::make_patch_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
    velmora::release::make_delta_package(work / "1.0.0", work / "1.1.0", "1.0.0", "1.1.0", releases);
    struct Case {
        const char* name;
        bool links;  // the staging folder's name a link to a folder outside
    } const cases[] = {{"a file named like another's old temporary", false}, {"a link where the temporaries go", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::CaptureStdout quiet;
        reinstall_old();
        // Emptied for each case, so that a file found in it at the end was written by this case's
        // update.
        fs::remove_all(outside);
        fs::create_directories(outside);
        // The link is made after reinstall_old(), which removes the whole installation folder.
        if (c.links) fs::create_directory_symlink(outside, velmora::delta::staging_folder(install));
        const std::size_t deltas = requests_for("delta-1.0.0-to-1.1.0.vdelta"),
                          patches = requests_for("patch-1.0.0-to-1.1.0.zip");
        ASSERT_TRUE(provision().first);
        EXPECT_EQ(tree_digests(install), installed_as("1.1.0"));
        EXPECT_EQ(requests_for("delta-1.0.0-to-1.1.0.vdelta") - deltas, 1u);
        // The right tree alone would not be enough, because the plain patch gives the same one; no
        // patch request shows that the delta itself succeeded.
        EXPECT_EQ(requests_for("patch-1.0.0-to-1.1.0.zip") - patches, 0u) << quiet.text();
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

// The same provisioning in a process of its own, so that it can be killed.
pid_t spawn_provisioning() {
    std::string self = fs::read_symlink("/proc/self/exe").u8string();
    std::string filter = "--gtest_filter=DeltaUpdateChild.Provision";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // Set only until this function returns: the child gets its copy at the spawn, and in the
    // parent's own run DeltaUpdateChild.Provision still skips itself.
    velmora::test::ScopedEnv child("VELMORA_DELTA_CHILD", "1");
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

TEST(DeltaUpdateChild, Provision) {
    if (!std::getenv("VELMORA_DELTA_CHILD")) GTEST_SKIP() << "runs in the child of KilledDuringTheApply";
    auto result = velmora::check_and_download_main_program(nullptr);
    EXPECT_TRUE(result.first);
}

// Files of 1.1.0 that the service stops offering and offers again.
void move_all(const std::vector<fs::path>& files, const fs::path& from, const fs::path& to) {
    for (const auto& f : files) fs::rename(from / f, to / f);
}

TEST_F(DeltaUpdate, KilledDuringTheApplyTheNextRunRepairsAndLeavesNoTemporaries) {
    // The child runs a plain TEST without the fixture, so the service's address has to reach it
    // through the environment.
    velmora::test::ScopedEnv origin("VELMORA_SERVER_URL", service.origin());
    const fs::path staging = velmora::delta::staging_folder(install);
    const fs::path releases = service.releases_dir(), aside = work / "aside";
    fs::create_directories(aside);
    const std::vector<fs::path> delta_file = {delta.file.filename()};
    // With all three files gone, 1.0.0 is the newest version on offer, and the run after the kill
    // has nothing to update.
    const std::vector<fs::path> all_of_1_1_0 = {"Velmora-1.1.0.zip", patch.file.filename(), delta.file.filename()};
    enum class Next { Delta, PlainPatch, UpToDate };
    struct Case {
        const char* name;
        bool after_the_move;  // killed once the files moved, before the version is recorded
        Next next;            // what the run after the kill does
    } const cases[] = {
        {"while rebuilding, then the delta again", false, Next::Delta},
        {"while rebuilding, then the plain patch", false, Next::PlainPatch},
        {"while rebuilding, then an up-to-date start", false, Next::UpToDate},
        {"after the move, then the full install of an unfinished installation", true, Next::Delta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reinstall_old();
        const pid_t child = spawn_provisioning();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool seen = false, killed = false;
        // Polls the staging folder to choose the moment of the kill. seen stays true once the
        // folder has held something. The first three cases kill at that point; the last waits
        // until the folder is empty or gone again, which means that the rebuilt files have moved.
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            // The child may remove the folder between these two calls; the error_code forms keep
            // that from throwing.
            const bool rebuilding = fs::is_directory(staging, ec) && !fs::is_empty(staging, ec);
            seen = seen || rebuilding;
            if (seen && (!c.after_the_move || !rebuilding)) {
                kill(child, SIGKILL);
                // The other way out of the loop reaps a child that ended by itself; killed then
                // stays false and the ASSERT_ below reports it.
                killed = true;
            } else if (waitpid(child, &status, WNOHANG) == child) {
                break;
            }
            // The states looked for can be short, so the pause between two looks is too.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Waits until the killed child is really gone, so that it no longer touches the
        // installation when the next run starts, and leaves no zombie.
        if (killed) waitpid(child, &status, 0);
        ASSERT_TRUE(killed) << "the child ended before the apply could be caught";

        // What is on offer changes between the kill and the next run, which decides the path that
        // run takes to clean up.
        if (c.next == Next::PlainPatch) move_all(delta_file, releases, aside);
        if (c.next == Next::UpToDate) move_all(all_of_1_1_0, releases, aside);
        velmora::test::CaptureStdout quiet;
        ASSERT_TRUE(provision().first);
        // No temporary, staging folder or marker left, whichever way the run went.
        EXPECT_EQ(tree_digests(install), installed_as(c.next == Next::UpToDate ? "1.0.0" : "1.1.0"));
        if (c.next == Next::PlainPatch) {
            EXPECT_NE(quiet.text().find("[增量更新成功]"), std::string::npos);
            move_all(delta_file, aside, releases);
        }
        // Put back for the next case, whose reinstall_old() expects the full 1.1.0 package in the
        // releases folder.
        if (c.next == Next::UpToDate) move_all(all_of_1_1_0, aside, releases);
    }
}

}  // namespace
