/*
 * Pins down when an installation counts as intact and the exact lines printed about it. The tests
 * build a folder with make_installation, damage or extend it, and mostly run it through check,
 * which pairs the verdict with the captured output. Between them they cover missing critical
 * files, the minimum of 200 regular files under "_internal", folders that are not entered, and the
 * marker of an unfinished installation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "install_layout.h"
#include "provisioning/downloader.h"
#include "provisioning/install_marker.h"
#include "test_env.h"

namespace velmora::test {
namespace {

using ::testing::ElementsAre;

struct Check {
    bool result;
    std::vector<std::string> lines;
};

// The version shows up in the passing line. The installations here have no "version.txt", so a
// pass does not depend on that file.
Check check(const fs::path& install, const std::string& version = "1.0.0") {
    CaptureStdout capture;
    const bool result = check_installation_integrity(install, version);
    return {result, capture.lines()};
}

// Eight missing files give five names and a remainder of 8 - 5 = 3. The removal also leaves 192
// files, below the minimum, yet no line about the count follows: the missing files alone are
// reported.
TEST(Integrity, AllEightInternalFilesMissingListsFiveAndTheRest) {
    TempDir tmp;
    make_installation(tmp.path(), 200);
    for (const auto& file : internal_critical_files()) fs::remove(tmp / file);
    const Check c = check(tmp.path());
    EXPECT_FALSE(c.result);
    EXPECT_THAT(c.lines, ElementsAre("[完整性检查失败] 缺少 8 个核心文件:", "  - _internal/python310.dll",
                                     "  - _internal/base_library.zip", "  - _internal/_socket.pyd",
                                     "  - _internal/_ssl.pyd", "  - _internal/_hashlib.pyd", "  ... 还有 3 个"));
}

// Five is the longest list without a remainder line. The names come in the check's own order, not
// the order of removal: "_multiprocessing.pyd" goes last here but is listed before "_queue.pyd".
TEST(Integrity, ExactlyFiveMissingHasNoRemainderLine) {
    TempDir tmp;
    make_installation(tmp.path(), 200);
    fs::remove(tmp / "Velmora.exe");
    for (const char* file :
         {"_internal/_socket.pyd", "_internal/_queue.pyd", "_internal/_ctypes.pyd", "_internal/_multiprocessing.pyd"}) {
        fs::remove(tmp / file);
    }
    const Check c = check(tmp.path());
    EXPECT_FALSE(c.result);
    EXPECT_THAT(c.lines, ElementsAre("[完整性检查失败] 缺少 5 个核心文件:", "  - Velmora.exe",
                                     "  - _internal/_socket.pyd", "  - _internal/_multiprocessing.pyd",
                                     "  - _internal/_queue.pyd", "  - _internal/_ctypes.pyd"));
}

TEST(Integrity, CriticalPathMayBeAFolder) {
    TempDir tmp;
    // One file more than the minimum, so that 200 remain once "_queue.pyd" has become a folder.
    make_installation(tmp.path(), 201);
    fs::remove(tmp / "_internal/_queue.pyd");
    fs::create_directories(tmp / "_internal/_queue.pyd");  // exists; no longer a file to count
    EXPECT_THAT(check(tmp.path()).lines, ElementsAre("[完整性检查通过] 版本 1.0.0，文件数量: 200"));
}

// `files` is the total under "_internal", critical files included: 199 means 8 critical and 191
// filler files.
struct CountCase {
    std::size_t files;
    bool result;
    const char* line;
};

class FileCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(FileCount, TwoHundredRegularFilesAtAnyDepth) {
    TempDir tmp;
    make_installation(tmp.path(), GetParam().files);
    // Folders, empty or not, do not count; neither does anything outside "_internal".
    fs::create_directories(tmp / "_internal/empty/deeper/still");
    // With 199 files inside, counting this one would reach 200 and turn the failure into a pass.
    write_file(tmp / "outside.txt", "x");
    const Check c = check(tmp.path(), "2.3.4");
    EXPECT_EQ(c.result, GetParam().result);
    EXPECT_THAT(c.lines, ElementsAre(GetParam().line));
}

// 199 and 200 sit on either side of the limit; 1000 shows that the count goes on past it. The file
// count also names the case, as in "199_files".
INSTANTIATE_TEST_SUITE_P(Counts, FileCount,
                         ::testing::Values(CountCase{199, false,
                                                     "[完整性检查失败] _internal 目录文件数量不足: 199 < 200"},
                                           CountCase{200, true, "[完整性检查通过] 版本 2.3.4，文件数量: 200"},
                                           CountCase{1000, true, "[完整性检查通过] 版本 2.3.4，文件数量: 1000"}),
                         [](const auto& info) { return std::to_string(info.param.files) + "_files"; });

TEST(Integrity, DirectoryLinksAreNotFollowed) {
    TempDir tmp;
    const fs::path install = tmp / "install";
    make_installation(install, 199);
    // Following the link would give 199 + 20 = 219 files and a pass.
    for (int i = 0; i < 20; ++i) write_file(tmp / "elsewhere" / ("f" + std::to_string(i)), "x");
    fs::create_directory_symlink(tmp / "elsewhere", install / "_internal" / "linked");
    EXPECT_THAT(check(install).lines, ElementsAre("[完整性检查失败] _internal 目录文件数量不足: 199 < 200"));
}

// Made unreadable with POSIX permission bits, which Windows folders do not obey.
#ifndef _WIN32
TEST(Integrity, UnreadableFolderIsSkippedSilently) {
    // Root reads the folder despite its permissions and would count 205 files, not 200.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir tmp;
    make_installation(tmp.path(), 200);
    const fs::path locked = tmp / "_internal" / "locked";
    for (int i = 0; i < 5; ++i) write_file(locked / ("f" + std::to_string(i)), "x");
    fs::permissions(locked, fs::perms::none);
    const Check c = check(tmp.path());
    // Access is given back before the results are looked at, so that the temporary folder can be
    // cleared away whatever they are.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(c.result);
    EXPECT_THAT(c.lines, ElementsAre("[完整性检查通过] 版本 1.0.0，文件数量: 200"));
}
#endif

TEST(Integrity, AnUnfinishedInstallationIsNotIntact) {
    TempDir tmp;
    make_installation(tmp.path(), 300);
    // The marker is empty, so its presence alone decides. With 300 files and nothing missing, the
    // installation would otherwise pass.
    write_file(tmp.path() / velmora::kUnfinishedMarkerName, "");
    CaptureStdout out;
    EXPECT_FALSE(velmora::check_installation_integrity(tmp.path(), "1.0.0"));
    EXPECT_EQ(out.text(), "[完整性检查失败] 上次的安装或更新没有完成\n");
}

// An exception would fail the test by itself. "Velmora.exe" is there, so the count is 8 and not 9.
TEST(Integrity, MissingInternalFolderFailsWithoutThrowing) {
    TempDir tmp;
    write_file(tmp / "Velmora.exe", "exe");
    const Check c = check(tmp.path());
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.lines.front(), "[完整性检查失败] 缺少 8 个核心文件:");
}

}  // namespace
}  // namespace velmora::test
