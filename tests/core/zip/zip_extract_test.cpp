/*
 * Extracts archives built by make_zip into temporary folders and compares what lies on disk
 * afterwards, from plain packages to names that point outside, links, damaged files and false
 * sizes. The fixture tests share one layout, an archive beside a destination that does not exist
 * at first, so anything written outside the destination shows up next to the archive. Bad archives
 * run as parameters, each made by a function that writes the file, or leaves it out. The last
 * tests alter or write archive bytes directly, or call the free space check with members made by
 * hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/zip/zip_extract.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using velmora::test::make_zip;
using velmora::test::random_bytes;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;
using velmora::test::ZipEntry;

namespace {

// Every regular file under root, relative, "/" between parts.
std::vector<std::string> files_under(const fs::path& root) {
    // Folders are not listed, so an empty one goes unnoticed. A root that does not exist makes the
    // iterator throw, and callers that cannot rely on it check first.
    std::vector<std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() || entry.is_symlink()) {
            result.push_back(fs::relative(entry.path(), root).generic_u8string());
        }
    }
    // Directory iteration has no fixed order; sorting lets callers compare with a literal list.
    std::sort(result.begin(), result.end());
    return result;
}

// Members are initialised in the order of declaration, so temp has to stay first: both paths are
// built from it.
class ZipExtract : public ::testing::Test {
protected:
    TempDir temp;
    fs::path archive = temp / "package.zip";
    fs::path dest = temp / "dest";
};

TEST_F(ZipExtract, WritesEveryMemberUnderTheDestination) {
    const std::string big = random_bytes(300 * 1024, 42);  // several read pieces
    // An entry is a name, its content, an optional Unix mode and whether it is a folder. Here
    // "empty/" has no file under it, so its folder can come only from its own entry, and
    // "zero.txt" must appear though it has no data to write.
    make_zip(archive, {
                          {"Velmora.exe", "MZ-program", {}, false},
                          {"_internal/", "", {}, true},
                          {"_internal/qt_app/version.py", "APP_VERSION = \"2.0.0\"\n", {}, false},
                          {"_internal/big.bin", big, {}, false},
                          {"empty/", "", {}, true},
                          {"zero.txt", "", {}, false},
                          {"中文/文件.txt", "你好", {}, false},
                      });
    velmora::zip::extract_all(archive, dest);

    EXPECT_EQ(read_file(dest / "Velmora.exe"), "MZ-program");
    EXPECT_EQ(read_file(dest / "_internal" / "qt_app" / "version.py"), "APP_VERSION = \"2.0.0\"\n");
    EXPECT_EQ(read_file(dest / "_internal" / "big.bin"), big);
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    EXPECT_TRUE(fs::is_regular_file(dest / "zero.txt"));
    EXPECT_EQ(fs::file_size(dest / "zero.txt"), 0u);
    EXPECT_EQ(read_file(dest / fs::u8path("中文/文件.txt")), "你好");
}

TEST_F(ZipExtract, OverwritesHeldFilesAndLeavesOthersAlone) {
    // The old content is longer than the new three bytes, so a file overwritten without being cut
    // short would keep a tail and fail the comparison.
    write_file(dest / "Velmora.exe", "old program, longer than the new one");
    write_file(dest / "user.cfg", "keep me");
    make_zip(archive, {{"Velmora.exe", "new", {}, false}});
    velmora::zip::extract_all(archive, dest);
    EXPECT_EQ(read_file(dest / "Velmora.exe"), "new");
    EXPECT_EQ(read_file(dest / "user.cfg"), "keep me");
}

TEST_F(ZipExtract, NamesThatTryToLeaveStayInside) {
    // Each name is reduced to a path below the destination instead of being refused. Leading ".."
    // parts are dropped, so "../../up/y" becomes up/y; a root slash or drive goes, and backslashes
    // separate parts, so "C:\drive\w" becomes drive/w. Of "//server/share/v" only v is left, as
    // server and share name the root. The entry ".." has no part left and yields no file.
    make_zip(archive, {
                          {"../x", "dotdot", {}, false},
                          {"../../up/y", "deeper", {}, false},
                          {"/abs/z", "absolute", {}, false},
                          {"C:\\drive\\w", "drive", {}, false},
                          {"//server/share/v", "share", {}, false},
                          {"..", "nothing left", {}, false},
                      });
    velmora::zip::extract_all(archive, dest);
    EXPECT_EQ(read_file(dest / "x"), "dotdot");
    EXPECT_EQ(read_file(dest / "up" / "y"), "deeper");
    EXPECT_EQ(read_file(dest / "abs" / "z"), "absolute");
    EXPECT_EQ(read_file(dest / "drive" / "w"), "drive");
    EXPECT_EQ(read_file(dest / "v"), "share");
    // Nothing besides the archive and the destination appeared in the temporary folder.
    EXPECT_EQ(files_under(temp.path()),
              (std::vector<std::string>{"dest/abs/z", "dest/drive/w", "dest/up/y", "dest/v", "dest/x", "package.zip"}));
}

#ifndef _WIN32
TEST_F(ZipExtract, KeepsUnixPermissionBits) {
    // The modes include the file type: 0100755 is a regular file (0100000) with permissions 0755.
    // The entry without a mode only has to arrive as a regular file.
    make_zip(archive, {
                          {"Velmora.exe", "#!/bin/sh\n", 0100755, false},
                          {"readme.txt", "text", 0100644, false},
                          {"plain.txt", "no attributes", {}, false},
                      });
    velmora::zip::extract_all(archive, dest);
    const auto exe = fs::status(dest / "Velmora.exe").permissions();
    // The mask also covers the set-id and sticky bits, so the comparison is exact: neither the
    // umask nor an extra bit may change the result.
    EXPECT_EQ(exe & fs::perms::mask, static_cast<fs::perms>(0755));
    const auto text = fs::status(dest / "readme.txt").permissions();
    EXPECT_EQ(text & fs::perms::mask, static_cast<fs::perms>(0644));
    EXPECT_TRUE(fs::is_regular_file(dest / "plain.txt"));
}

TEST_F(ZipExtract, ReplacesAReadOnlyFileFromAnEarlierExtraction) {
    make_zip(archive, {{"locked.dat", "first", 0100444, false}});
    velmora::zip::extract_all(archive, dest);
    // The first extraction left the file with mode 0444. Without root rights it cannot be opened
    // for writing again, so the second one has to replace the file rather than write into it.
    make_zip(archive, {{"locked.dat", "second", 0100444, false}});
    velmora::zip::extract_all(archive, dest);
    EXPECT_EQ(read_file(dest / "locked.dat"), "second");
}

// A package that needs a link must not install as if it were complete: a link
// member refuses the archive before anything is written. A link already in a
// member's place is replaced, never written through.
TEST_F(ZipExtract, NeverCreatesOrFollowsLinks) {
    const fs::path outside = temp / "outside.txt";
    write_file(outside, "untouched");
    fs::create_directories(dest);
    fs::create_symlink(outside, dest / "Velmora.exe");
    // The link member, of type 0120000, comes after an ordinary one. The old link at Velmora.exe
    // must still be there after the refusal, which shows that all members are checked before the
    // first is written.
    make_zip(archive, {
                          {"Velmora.exe", "program", 0100755, false},
                          {"lib/link", outside.u8string(), 0120777, false},
                      });
    EXPECT_THAT([&] { velmora::zip::extract_all(archive, dest); },
                ThrowsMessage<velmora::zip::ZipError>(::testing::StrEq("不支持符号链接 (lib/link)")));
    EXPECT_TRUE(fs::is_symlink(dest / "Velmora.exe"));
    EXPECT_FALSE(fs::exists(dest / "lib"));

    make_zip(archive, {{"Velmora.exe", "program", 0100755, false}});
    velmora::zip::extract_all(archive, dest);
    EXPECT_FALSE(fs::is_symlink(dest / "Velmora.exe"));
    EXPECT_EQ(read_file(dest / "Velmora.exe"), "program");
    // Writing through the old link would have put "program" into this file.
    EXPECT_EQ(read_file(outside), "untouched");
}
#endif

// Bad archives: each throws std::runtime_error and writes nothing.
struct BadArchive {
    const char* label;
    // Leaves the bad archive at the given path, or nothing at all for the missing one.
    std::function<void(const fs::path& archive)> make;
};

void PrintTo(const BadArchive& a, std::ostream* os) { *os << a.label; }

class ZipExtractBad : public ::testing::TestWithParam<BadArchive> {};

// Also leaves the good archive at the path; callers have to write their altered bytes over it. The
// content is random, so compression could not shrink it to a size where the edits below would miss
// the data.
std::string good_zip_bytes(const fs::path& where) {
    make_zip(where, {{"Velmora.exe", random_bytes(20000, 42), {}, false}});
    return read_file(where);
}

// Any error will do here as long as it derives from std::runtime_error and has a message. What was
// left on disk is checked afterwards, and only if the destination exists, since files_under would
// throw without it.
TEST_P(ZipExtractBad, ThrowsAClearError) {
    TempDir temp;
    const fs::path archive = temp / "package.zip";
    const fs::path dest = temp / "dest";
    GetParam().make(archive);
    try {
        velmora::zip::extract_all(archive, dest);
        FAIL() << "no error for " << GetParam().label;
    } catch (const std::runtime_error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    if (fs::exists(dest)) {
        for (const auto& file : files_under(dest)) {
            // A damaged member may leave its own partial file, nothing else.
            EXPECT_EQ(file, "Velmora.exe");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipExtractBad,
    ::testing::Values(BadArchive{"missing", [](const fs::path&) {}},
                      BadArchive{"zero bytes", [](const fs::path& a) { write_file(a, ""); }},
                      BadArchive{"text page", [](const fs::path& a) { write_file(a, "<html>404 Not Found</html>"); }},
                      BadArchive{"truncated",
                                 [](const fs::path& a) {
                                     const std::string bytes = good_zip_bytes(a);
                                     // A ZIP file keeps its directory and end record at the end,
                                     // so the first half has lost both.
                                     write_file(a, bytes.substr(0, bytes.size() / 2));
                                 }},
                      BadArchive{
                          "a member in the staging folder",
                          [](const fs::path& a) {
                              // The archive is well formed and is refused for its second name
                              // alone.
                              make_zip(a, {{"Velmora.exe", "MZ", {}, false}, {".Velmora-Staging/0", "x", {}, false}});
                          }},
                      BadArchive{"damaged data",
                                 [](const fs::path& a) {
                                     std::string bytes = good_zip_bytes(a);
                                     // Inside the stored member's data, past the local header.
                                     bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5a);
                                     write_file(a, bytes);
                                 }}),
    [](const ::testing::TestParamInfo<BadArchive>& info) {
        std::string name = info.param.label;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

// Rewrites the uncompressed size that the local header and the central directory
// record for the archive's only member.
void declare_size(std::string& bytes, std::uint32_t size) {
    // Writes four bytes in little-endian order: 1000 is 0x3e8 and becomes e8 03 00 00.
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    const auto local = bytes.find(std::string("PK\x03\x04", 4));
    const auto central = bytes.find(std::string("PK\x01\x02", 4));
    // A failed assertion returns from this helper only; the caller goes on with bytes that were
    // not changed.
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size lies 22 bytes into a local header and 24 bytes into a directory
    // record. Both are set so that the two records agree on the false size.
    put(local + 22);
    put(central + 24);
}

TEST(ZipBounds, AnArchiveWithoutMembersWritesNothing) {
    TempDir temp;
    const fs::path archive = temp / "empty.zip";
    // An end record alone is a valid empty archive: the signature and 18 zero bytes, which give no
    // members and no comment.
    write_file(archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_NO_THROW(velmora::zip::extract_all(archive, temp / "dest"));
    // files_under throws on a missing folder, so this also needs the destination to be created for
    // an archive without members.
    EXPECT_TRUE(files_under(temp / "dest").empty());
}

// A member whose data inflates far past what the archive declares (a bomb) is
// stopped before the excess reaches the disk.
TEST(ZipBounds, AMemberIsNeverWrittenPastItsDeclaredSize) {
    TempDir temp;
    const fs::path archive = temp / "bomb.zip";
    // Four MiB of zeros compress to very little, so the small archive gives no hint of how much
    // its data inflates to.
    make_zip(archive, {{"Velmora.exe", std::string(4 * 1024 * 1024, '\0'), {}, false}});
    std::string bytes = read_file(archive);
    declare_size(bytes, 1000);
    write_file(archive, bytes);
    using velmora::zip::ZipError;
    EXPECT_THAT([&] { velmora::zip::extract_all(archive, temp / "dest", 1); },
                ::testing::Throws<ZipError>(::testing::AllOf(
                    ::testing::Property(&ZipError::member, "Velmora.exe"),
                    ::testing::Property(&ZipError::detail, HasSubstr("past its declared 1000 bytes")))));
    std::error_code ignored;
    // On an error this overload returns the largest possible value, so a missing file fails the
    // check too: the partial file has to be there, with at most 1000 bytes.
    EXPECT_LE(fs::file_size(temp / "dest" / "Velmora.exe", ignored), 1000u);
}

TEST(ZipBounds, DeclaredSizesMustFitTheFreeSpace) {
    TempDir temp;
    const std::uint64_t available = fs::space(temp.path()).available;
    velmora::zip::Member big;
    big.kind = velmora::zip::Member::Kind::File;
    // One such member fits, but two do not: with 100 bytes available each takes 51, and 102 is too
    // much. Only adding up the sizes finds this, as a check of each member alone would pass.
    big.size = available / 2 + 1;
    velmora::zip::Member directory;
    directory.kind = velmora::zip::Member::Kind::Directory;
    directory.size = available * 4;  // folders take no room of their own
    // Copied for its kind; only the size differs.
    velmora::zip::Member small = big;
    small.size = 1000;

    EXPECT_NO_THROW(velmora::zip::check_free_space({small, directory}, temp.path()));
    try {
        // The small member between the two large ones makes sure that the sum runs over the whole
        // list.
        velmora::zip::check_free_space({big, small, big}, temp.path());
        FAIL() << "two halves of the free space were let through";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("磁盘空间不足"), std::string::npos) << e.what();
    }
    // Within the free space but inside the margin.
    velmora::zip::Member nearly = small;
    // Short of the free space by 1024 bytes, so comparing sizes alone would accept it and only the
    // margin refuses it. The condition keeps the unsigned subtraction from wrapping round on a
    // nearly full disk.
    nearly.size = available > 1024 ? available - 1024 : 0;
    EXPECT_THAT([&] { velmora::zip::check_free_space({nearly}, temp.path()); },
                ThrowsMessage<std::runtime_error>(HasSubstr("磁盘空间不足")));
    // What a removal frees before the extraction counts as room.
    EXPECT_NO_THROW(velmora::zip::check_free_space({nearly}, temp.path(), available / 8 + 8 * 1024 * 1024));
    // A credit that is too small changes nothing: the two large members exceed the free space by
    // at least one byte, and the small one uses up the 1000 bytes credited.
    EXPECT_THROW(velmora::zip::check_free_space({big, small, big}, temp.path(), 1000), velmora::zip::ZipError);
}

}  // namespace
