// Archives written byte by byte, for what the usual writers never produce:
// Zip64 records, old name encodings, and members whose records lie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/zip/extract_files.h"
#include "core/zip/inflation_pager.h"
#include "core/zip/zip_error.h"
#include "core/zip/zip_extract.h"
#include "file_size_limit.h"
#include "raw_zip.h"
#include "test_files.h"
#include "test_https_server.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::test::raw_zip;
using velmora::test::RawMember;
using velmora::test::RawOptions;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::unicode_path;
using velmora::test::write_file;

namespace {

// One archive that must be readable: members are the records raw_zip writes, and expected pairs
// each name after decoding with its content, in archive order. The two lists need the same length
// and order, because the test compares them index by index.
struct Readable {
    const char* label;
    std::vector<RawMember> members;
    bool zip64;
    std::vector<std::pair<std::string, std::string>> expected;  // name as read, then content
};

void PrintTo(const Readable& c, std::ostream* os) { *os << c.label; }

// Runs the one test below once for each Readable case of the Archives suite.
class ZipArchiveReads : public ::testing::TestWithParam<Readable> {};

// Checks a case twice: first the decoded names through Archive::members, then the bytes on disk
// through extract_all. The inner block closes the first Archive before extract_all gets the path,
// so the extraction depends on nothing the listing left behind.
TEST_P(ZipArchiveReads, NamesAndDataAsMeant) {
    const Readable& c = GetParam();
    TempDir temp;
    write_file(temp / "a.zip", raw_zip(c.members, RawOptions{c.zip64}));
    const fs::path dest = temp / "dest";
    {
        velmora::zip::Archive archive(temp / "a.zip");
        const auto members = archive.members(dest);
        // The sizes are asserted first, since the loop uses an index from members in expected and
        // a longer listing would read past its end.
        ASSERT_EQ(members.size(), c.expected.size());
        for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].stored_name(), c.expected[i].first);
    }
    velmora::zip::extract_all(temp / "a.zip", dest);
    // Stored names are UTF-8, so u8path converts them for the platform; building the path straight
    // from the string would use the narrow encoding on Windows and miss the Chinese names.
    for (const auto& [name, content] : c.expected) EXPECT_EQ(read_file(dest / fs::u8path(name)), content) << name;
}

const std::string kText(70000, 't');

// Words in a varied order, large enough to be inflated in one call into its mapped file.
const std::string& large_text() {
    // Built once on first use and returned by reference. The text is the same on each call and
    // run, so cases can compare whole files with it. Its size, 17 MiB or 17825792 bytes, is
    // repeated as a declared size in the damaged cases below and must change together with them.
    static const std::string text = [] {
        static const char* const words[] = {"import ", "return ", "value", "(x, y)", "\n    ", "None", ", ", "# x\n"};
        std::string t;
        t.reserve(17u << 20);
        for (std::uint64_t v = 1; t.size() < (17u << 20);) {
            // A linear congruential step with 64-bit wraparound. The top three bits, v >> 61, give
            // 0 to 7, exactly the indexes of the eight words; a ninth word would never be picked
            // without a wider shift.
            v = v * 6364136223846793005u + 1442695040888963407u;
            t += words[v >> 61];
            if ((v >> 40) % 7 == 0) t += std::to_string((v >> 20) % 100000);
        }
        // The last word or number can run past 17 MiB, so the text is cut to the exact length that
        // the declared sizes rely on.
        t.resize(17u << 20);
        return t;
    }();
    return text;
}

// Byte 0x82 is é in code page 437 and is not valid UTF-8 on its own, so each of the 40 names has
// to be converted. For i = 7 the stored name is the byte 0x82 followed by "7", and the expected
// name is "é7".
Readable many_code_page_437_names() {
    Readable c{"many code page 437 names", {}, false, {}};
    for (int i = 0; i < 40; ++i) {
        c.members.push_back({"\x82" + std::to_string(i), std::to_string(i)});
        c.expected.emplace_back("é" + std::to_string(i), std::to_string(i));
    }
    return c;
}

// In the member initialisers the third value is the compression method (0 stored, 8 deflated) and
// the fourth the general purpose flags, where 0x0800 marks the name as UTF-8. The fifth is the
// extra field, filled here with the Unicode path record.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipArchiveReads,
    ::testing::Values(
        Readable{"zip64 records",
                 {{"stored.bin", "plain"}, {"deflated.txt", kText, 8}},
                 true,
                 {{"stored.bin", "plain"}, {"deflated.txt", kText}}},
        Readable{"a member inflated whole",
                 {{"small.txt", kText, 8}, {"large.txt", large_text(), 8}},
                 false,
                 {{"small.txt", kText}, {"large.txt", large_text()}}},
        Readable{"utf8 flag", {{"数据/文件.txt", "a", 0, 0x0800}}, false, {{"数据/文件.txt", "a"}}},
        Readable{"unflagged utf8", {{"数据.txt", "b"}}, false, {{"数据.txt", "b"}}},
        Readable{"code page 437", {{"caf\x82 \x9c.txt", "c"}}, false, {{"café £.txt", "c"}}},
        // Each converted name is kept apart from the directory; the first stays good while later ones come.
        many_code_page_437_names(),
        Readable{"unicode path field",
                 {{"caf\x82.txt", "d", 0, 0, unicode_path("caf\x82.txt", "咖啡.txt")}},
                 false,
                 {{"咖啡.txt", "d"}}},
        // A field written for another name is stale: the raw name counts.
        Readable{"stale unicode path field",
                 {{"caf\x82.txt", "e", 0, 0, unicode_path("other", "咖啡.txt")}},
                 false,
                 {{"café.txt", "e"}}}),
    [](const ::testing::TestParamInfo<Readable>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "code
        // page 437" becomes "code_page_437". A new label may therefore hold only letters, digits
        // and spaces, and must differ from the others in its suite.
        std::string name = info.param.label;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

using Kind = velmora::zip::ZipError::Kind;

// Damaged members: a clear error, and never more bytes on disk than the member declares.
struct Damaged {
    const char* label;
    const char* reason;  // what the detail names
    // Called in the test body, so an archive of many megabytes is built only while its own case
    // runs.
    std::function<std::string()> bytes;
    // An upper bound for the partial file, not an exact size. Cases that declare more than 1000
    // bytes have to raise it, and cases that set kind or text have to spell it out, because the
    // fields are initialised by position.
    std::uint64_t most_on_disk = 1000;  // what m.bin declares
    Kind kind = Kind::Damaged;
    // For the user, in Chinese; the reader's English reason is only in the detail. Empty: the whole archive's.
    std::string text = "压缩包中的文件已损坏 (m.bin)";
};

void PrintTo(const Damaged& c, std::ostream* os) { *os << c.label; }

class ZipArchiveRefuses : public ::testing::TestWithParam<Damaged> {};

// Extracts one damaged archive and checks every part of the error: kind, Chinese message, member
// name and English detail. An empty text in the case switches the expected message to the one for
// the whole archive, with no member named.
TEST_P(ZipArchiveRefuses, ADamagedMember) {
    TempDir temp;
    write_file(temp / "a.zip", GetParam().bytes());
    const fs::path dest = temp / "dest";
    try {
        velmora::zip::extract_all(temp / "a.zip", dest, 1);
        // ADD_FAILURE does not leave the test, so the size check on m.bin still runs when an
        // extraction wrongly succeeds.
        ADD_FAILURE() << "extracted";
    } catch (const velmora::zip::ZipError& e) {
        const Damaged& c = GetParam();
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.what(), c.text.empty() ? "压缩包已损坏: " + (temp / "a.zip").u8string() : c.text);
        EXPECT_EQ(e.member(), c.text.empty() ? "" : "m.bin");
        EXPECT_THAT(e.detail(), HasSubstr(c.reason));
        // The English detail must not leak into the message for the user. The check needs a detail
        // that is not empty, as find would report an empty string at position 0; the reason
        // matched just above ensures that.
        EXPECT_EQ(std::string(e.what()).find(e.detail()), std::string::npos) << e.detail();
    }
    // Archives refused before any writing leave no m.bin, so only a file that exists is measured.
    if (fs::exists(dest / "m.bin")) {
        EXPECT_LE(fs::file_size(dest / "m.bin"), GetParam().most_on_disk);
    }
}

// Five times the 1000 bytes that the cases below declare for it.
const std::string kData(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipArchiveRefuses,
    ::testing::Values(Damaged{"wrong crc", "CRC error",
                              [] {
                                  // The sixth value replaces the checksum and the sizes stay true,
                                  // so the member can fail only once its data is checked against
                                  // the CRC.
                                  return raw_zip({{"m.bin", std::string(1000, 'x'), 0, 0, "", 0x12345678u}});
                              }},
                      Damaged{"stored data longer than declared", "past its declared 1000 bytes",
                              [] {
                                  // The seventh value is the declared size: 5000 bytes are stored
                                  // under a claim of 1000, and the reader has to stop at the claim
                                  // instead of trusting the stored length.
                                  return raw_zip({{"m.bin", kData, 0, 0, "", {}, 1000}});
                              }},
                      Damaged{"inflates past the declared size", "past its declared 1000 bytes",
                              [] {
                                  return raw_zip({{"m.bin", kData, 8, 0, "", {}, 1000}});
                              }},
                      // Too large to be inflated in one piece: streamed, and cut off all the same.
                      Damaged{"a large member inflates past the declared size", "past its declared 300000 bytes",
                              [] {
                                  return raw_zip({{"m.bin", std::string(900000, 'x'), 8, 0, "", {}, 300000}});
                              },
                              300000},
                      Damaged{"a member inflated whole with a wrong crc", "CRC error",
                              [] {
                                  return raw_zip({{"m.bin", large_text(), 8, 0, "", 0x12345678u}});
                              },
                              17u << 20},
                      Damaged{"a member inflated whole past the declared size", "past its declared 17825792 bytes",
                              [] {
                                  // The text twice over inflates to 34 MiB under a declared 17
                                  // MiB, which is the 17825792 in the expected detail. The file
                                  // may hold the declared part, but nothing after it.
                                  return raw_zip({{"m.bin", large_text() + large_text(), 8, 0, "", {}, 17u << 20}});
                              },
                              17u << 20},
                      Damaged{"a member inflated whole shorter than declared", "not the declared 18874368",
                              [] {
                                  // The opposite lie: 17 MiB of data under a declared 18 MiB, or
                                  // 18874368 bytes. The bound on disk is the declared size, as a
                                  // file mapped at that size may be longer than the data that
                                  // arrived.
                                  return raw_zip({{"m.bin", large_text(), 8, 0, "", {}, 18u << 20}});
                              },
                              18u << 20},
                      Damaged{"shorter than declared", "not the declared 900",
                              [] {
                                  return raw_zip({{"m.bin", "short", 8, 0, "", {}, 900}});
                              }},
                      Damaged{"compressed data cut short", "Zlib error",
                              [] {
                                  RawMember m{"m.bin", std::string(1000, 'x'), 8};
                                  // Only three bytes of the deflate stream are declared, so the
                                  // inflater runs out of input before the stream ends.
                                  m.compressed_size = 3;
                                  return raw_zip({m});
                              }},
                      Damaged{"data past the end of the file", "Premature end of file",
                              [] {
                                  RawMember m{"m.bin", "abc"};
                                  // Both sizes say 1 GiB, so they still agree with each other as a
                                  // stored member's should, while the archive holds three bytes of
                                  // data.
                                  m.compressed_size = 1u << 30;
                                  m.declared_size = 1u << 30;
                                  return raw_zip({m});
                              }},
                      Damaged{"unknown method", "Compression method not supported",
                              [] {
                                  // Method 12 is bzip2 in the ZIP format. The data is not a bzip2
                                  // stream, but the member is refused for its method, as
                                  // Unsupported rather than Damaged.
                                  return raw_zip({{"m.bin", "abc", 12}});
                              },
                              1000, Kind::Unsupported, "不支持的压缩方式 bzip2 (m.bin)"},
                      Damaged{"encrypted", "Encryption method not supported",
                              [] {
                                  // Bit 0 of the flags marks a member as encrypted.
                                  return raw_zip({{"m.bin", "abc", 0, 0x0001}});
                              },
                              1000, Kind::Unsupported, "不支持加密的文件 (m.bin)"},
                      Damaged{"local header elsewhere", "Not a zip archive",
                              [] {
                                  RawMember m{"m.bin", "abc"};
                                  // The directory sends the reader to offset 2, where no local
                                  // header signature stands. The directory itself is sound, so the
                                  // error names the member and not the whole archive.
                                  m.local_header = 2;
                                  return raw_zip({m});
                              }},
                      Damaged{"invalid utf8 under the flag", "Zip archive inconsistent",
                              [] {
                                  // The byte 0xff never occurs in valid UTF-8, yet the flag
                                  // promises UTF-8. The name itself is unusable, so the expected
                                  // error is the whole archive's, with no member.
                                  return raw_zip({{"m\xff.bin", "abc", 0, 0x0800}});
                              },
                              1000, Kind::Damaged, ""},
                      Damaged{"more members announced than held", "Zip archive inconsistent",
                              [] {
                                  std::string bytes = raw_zip({{"m.bin", "abc"}});
                                  // The end record takes the last 22 bytes when the archive has no
                                  // comment. Its total count lies at offset 10, hence size - 12,
                                  // and the count for this disk at offset 8, hence size - 14. Both
                                  // counts are little-endian, so writing the low byte turns 1 into
                                  // 2.
                                  bytes[bytes.size() - 12] = 2;  // the total in the end record
                                  bytes[bytes.size() - 14] = 2;  // and on this disk
                                  return bytes;
                              },
                              1000, Kind::Damaged, ""}),
    [](const ::testing::TestParamInfo<Damaged>& info) {
        std::string name = info.param.label;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// A large member is inflated whole into its mapped file (its pages made ready
// a window ahead of the inflater, many windows to a member, or left to the
// inflater's own faults where the system cannot populate), or streamed with its
// writes on a second thread: the same bytes each way, and a file that cannot
// grow (a full disk) fails the member with the system's reason.
TEST(ZipLargeMember, InflatedWholeOrStreamedGivesTheSameFile) {
    struct Way {
        const char* label;
        bool whole;
        // Bytes made ready at a time. The 17 MiB member spans five windows of 4 MiB or 272 windows
        // of 64 KiB; 0 turns the populating off.
        std::size_t ahead_window;
    };
    TempDir temp;
    write_file(temp / "a.zip", raw_zip({{"big.txt", large_text(), 8}}));
    velmora::zip::Archive archive(temp / "a.zip");
    for (const Way& way : {Way{"whole", true, 4u << 20}, Way{"whole, small windows", true, 64u << 10},
                           Way{"whole, not populated", true, 0}, Way{"streamed", false, 4u << 20}}) {
        const fs::path dest = temp / way.label;
        fs::create_directories(dest);
        const auto members = archive.members(dest);
        velmora::zip::ExtractBuffers buffers;
        // With a limit of 0 no member counts as small enough to be inflated whole, which forces
        // the streamed way.
        if (!way.whole) buffers.set_whole_limit(0);
        buffers.set_ahead_window(way.ahead_window);
        archive.extract_member(members[0], dest, buffers);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 17 MiB.
        EXPECT_TRUE(read_file(dest / "big.txt") == large_text()) << way.label;
#ifndef _WIN32
        // The second extraction has to start from a new file, so that it must grow past the limit.
        fs::remove(dest / "big.txt");
        try {
            // The limit of 1 MiB is far below the member's 17 MiB. It lives inside the try block,
            // so it is gone before the handler runs and before the next way extracts its full
            // file.
            const velmora::test::FileSizeLimit limit(1 << 20);
            archive.extract_member(members[0], dest, buffers);
            ADD_FAILURE() << "extracted past the limit: " << way.label;
        } catch (const velmora::zip::ZipError& e) {
            EXPECT_EQ(e.kind(), Kind::Unwritable) << way.label;
            EXPECT_EQ(e.member(), "big.txt");
        }
#endif
    }
}

#ifdef __linux__
// What the pager learns the inflater's progress from: a page of a new file is
// in memory once populated or written, and not before; populating follows
// the writes a few windows ahead, and a window of 0 populates nothing.
TEST(ZipInflationPager, PopulatesAheadOfTheWrites) {
    // The target covers eight windows of 16 pages. Page numbers below count from 0: window + page
    // is page 17, the second page of the second window.
    TempDir temp;
    velmora::zip::OutputFile out;
    ASSERT_TRUE(out.create_new((temp / "t.bin").c_str()));
    const std::size_t page = velmora::zip::memory_page_size();
    const std::size_t window = 16 * page;
    const velmora::zip::Mapping target = out.map_new(8 * window);
    ASSERT_TRUE(target);
    const velmora::zip::Mapping source;
    {
        // A pager with a window of 0 comes first, in its own block, so that the page checked after
        // it shows an untouched mapping before the real pager starts.
        const velmora::zip::InflationPager off(source, target, 0);
        EXPECT_FALSE(off.populating());
    }
    EXPECT_FALSE(target.resident(window + page));
    const velmora::zip::InflationPager pager(source, target, window);
    ASSERT_TRUE(pager.populating()) << "this system cannot populate a file mapping";
    EXPECT_TRUE(target.resident(window + page));
    // This page is the marker for progress: as populating skips it, it can become resident only
    // when the writes arrive there.
    EXPECT_FALSE(target.resident(window)) << "the first page of a window is left to the writes";
    EXPECT_FALSE(target.resident(4 * window + page)) << "populated too far ahead";
    // The writes, from the start on, reach the second window and then the fourth: the populating follows.
    for (const std::size_t reached : {std::size_t{1}, std::size_t{3}}) {
        // One byte per page is enough to make the page resident. With reached = 1 the writes touch
        // pages 0 to 16, ending on the second window's first page; page 49 in the fourth window
        // must then follow. With reached = 3 they end on page 48, and page 81 must follow.
        for (std::size_t at = 0; at <= reached * window; at += page) target.data()[at] = 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The test makes no call to the pager, which has to notice the writes by itself, so the
        // result is polled. The deadline only bounds a failing run.
        while (!target.resident((reached + 2) * window + page) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(target.resident((reached + 2) * window + page)) << reached;
    }
}
#endif

// The directory is read a piece at a time and only the names are kept: records,
// names and Unicode path fields across the pieces' edges are read whole, and
// every name stays good while later ones are read, also by a second listing.
TEST(ZipArchiveDirectory, ALargeDirectoryIsListedWhole) {
    TempDir temp;
    std::vector<RawMember> raw;
    std::vector<std::string> expected;
    for (int i = 0; i < 40000; ++i) {
        const std::string n = std::to_string(i);
        // Lengths run from 0 to 299, so records start at shifting offsets and fall across the
        // edges of the pieces in many ways. For i = 7 the product is 55433, giving 233 times the
        // letter "h". The number n at the end keeps the names distinct.
        const std::string filler(static_cast<std::size_t>(i * 7919 % 300), static_cast<char>('a' + i % 26));
        if (i % 5 == 0) {
            // The filler is only in the Unicode path field here, so the expected name shows
            // whether the field was read whole.
            raw.push_back({"caf\x82" + n, "", 0, 0, unicode_path("caf\x82" + n, "咖啡/" + filler + n)});
            expected.push_back("咖啡/" + filler + n);
        } else if (i % 5 == 1) {
            // No field and no flag: this name has to go through the code page 437 conversion.
            raw.push_back({"d\x82/" + filler + n, ""});
            expected.push_back("dé/" + filler + n);
        } else {
            raw.push_back({"d/" + filler + n, ""});
            expected.push_back("d/" + filler + n);
        }
    }
    write_file(temp / "a.zip", raw_zip(raw));
    const velmora::zip::Archive archive(temp / "a.zip");
    const auto first = archive.members(temp / "dest");
    // Both listings stay alive until they are compared, so a second listing that reused or freed
    // the names of the first would show.
    const auto second = archive.members(temp / "dest");
    ASSERT_EQ(first.size(), expected.size());
    ASSERT_EQ(second.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Asserted rather than expected: one misread record would otherwise report up to 40000
        // mismatches.
        ASSERT_EQ(first[i].stored_name(), expected[i]) << i;
        ASSERT_EQ(second[i].stored_name(), expected[i]) << i;
    }
}

TEST(ZipArchiveOpen, AMissingFileIsUnreadableInChinese) {
    TempDir temp;
    try {
        // The constructor itself must fail, before anything asks for the members. No member is
        // involved yet, so member() stays empty, while the detail still has to carry a reason.
        velmora::zip::Archive archive(temp / "missing.zip");
        ADD_FAILURE() << "opened";
    } catch (const velmora::zip::ZipError& e) {
        EXPECT_EQ(e.kind(), Kind::Unreadable);
        EXPECT_EQ(e.what(), "无法读取压缩包 " + (temp / "missing.zip").u8string() + ": 文件或文件夹不存在");
        EXPECT_EQ(e.member(), "");
        EXPECT_NE(e.detail(), "");
    }
}

#ifndef _WIN32
TEST(ZipArchiveTarget, AFolderInAFilesPlaceStaysAndFailsTheMember) {
    TempDir temp;
    write_file(temp / "a.zip", raw_zip({{"m.bin", "abc"}}));
    // The folder in the way is not empty, so the last check also shows that its content was not
    // cleared to make room.
    fs::create_directories(temp / "dest" / "m.bin" / "inside");
    try {
        velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
        ADD_FAILURE() << "extracted";
    } catch (const velmora::zip::ZipError& e) {
        EXPECT_EQ(e.kind(), Kind::Unwritable);
        EXPECT_EQ(e.what(), "无法写入 " + (temp / "dest" / "m.bin").u8string() + ": 已有同名的文件夹");
        EXPECT_EQ(e.member(), "m.bin");
    }
    EXPECT_TRUE(fs::is_directory(temp / "dest" / "m.bin" / "inside"));
}

TEST(ZipArchiveTarget, ADanglingLinkInTheWayIsReplaced) {
    TempDir temp;
    write_file(temp / "a.zip", raw_zip({{"m.bin", "abc"}}));
    fs::create_directories(temp / "dest");
    // The link's target lies in a folder that does not exist. fs::exists follows links and would
    // report nothing at m.bin, so an extraction relying on it would overlook the link.
    fs::create_symlink(temp / "nowhere" / "file", temp / "dest" / "m.bin");
    velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
    EXPECT_FALSE(fs::is_symlink(temp / "dest" / "m.bin"));
    EXPECT_EQ(read_file(temp / "dest" / "m.bin"), "abc");
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
}
#endif

#ifdef __linux__
// On a machine shared out by affinity (taskset, containers, job objects) the
// threads follow the CPUs allowed, not the machine's.
TEST(ZipExtractionThreads, FollowTheAllowedCpus) {
    cpu_set_t saved;
    // Pid 0 means the calling thread. Its mask is saved because the change would otherwise last
    // into later tests.
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned threads = velmora::zip::default_extraction_threads();
    // Restored before the count is checked, so a wrong count cannot leave the process on one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(threads, 1u);
}
#endif

}  // namespace
