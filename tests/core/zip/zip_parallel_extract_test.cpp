// Extraction on several threads must leave exactly the tree that archive order leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "core/zip/extraction_threads.h"
#include "core/zip/zip_extract.h"
#include "test_env.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using velmora::test::make_zip;
using velmora::test::TempDir;
using velmora::test::ZipEntry;

namespace {

// The stream buffer iterators take every byte, blanks and line ends included. A file that cannot
// be opened gives an empty string and no error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unnamed stream is closed at the end of its statement, so the file is complete when the
// function returns. Existing content is replaced.
void write_file(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
}

// Random bytes for odd seeds, text for even ones, like a real package's mix.
std::string data_of(std::size_t n, unsigned seed) {
    // Seeded from the argument alone, so a size and seed give the same bytes in every run and a
    // failure can be repeated.
    std::mt19937 generator(seed);
    std::string data;
    data.reserve(n);
    if (seed % 2) {
        while (data.size() < n) data += static_cast<char>(generator() & 0xff);
    } else {
        for (unsigned line = 0; data.size() < n; ++line)
            data += "line " + std::to_string(line * seed) + " of a module\n";
    }
    // The text loop adds whole lines and usually overshoots; this cuts the result to exactly n
    // bytes.
    data.resize(n);
    return data;
}

// Enough data over enough files that extraction goes parallel when nothing collides.
std::vector<ZipEntry> big_base() {
    // The total is about 9.5 MB in 25 files: 18 files of 500000 bytes and more, six of 40000 and
    // the executable of 100000. The files are spread over five folders that have no entries of
    // their own, so several threads may need the same folder at once.
    std::vector<ZipEntry> entries = {{"Velmora.exe", data_of(100000, 1), 0100755, false}, {"_internal/", "", {}, true}};
    for (unsigned i = 0; i < 24; ++i) {
        const std::string folder = "_internal/mod" + std::to_string(i % 5) + "/";
        const std::size_t size = i % 4 == 3 ? 40000 : 500000 + i * 1000;  // a few small random files among the text
        entries.push_back(
            {folder + "file" + std::to_string(i) + ".bin", data_of(size, i % 4 == 3 ? i : i + 2), 0100644, false});
    }
    return entries;
}

// Gives the member stored as `from` the name `to` (same length), in the local
// header and the central directory: libzip itself never writes two members of one name.
void rename_member(const fs::path& archive, const std::string& from, const std::string& to) {
    // Equal lengths keep the stored name lengths and offsets valid, so the bytes can be exchanged
    // in place. Fatal assertions such as this one require a function that returns void.
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = read_file(archive);
    int renamed = 0;
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, to.size(), to);
        ++renamed;
    }
    // One hit is the local header and one the directory entry. Any other count means the name was
    // missing somewhere or also occurred in a member's data, and then nothing is written back.
    ASSERT_EQ(renamed, 2) << from;
    write_file(archive, bytes);
}

// Everything under root: relative path -> kind, content and permission bits.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // A missing root gives the same empty tree as an empty folder.
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_u8string();
        // The status of the entry itself is taken, so a link is recorded as a link with its
        // target. The iterator does not descend into linked folders by default, so content behind
        // a link is not listed a second time.
        const auto status = fs::symlink_status(entry.path());
        if (fs::is_symlink(status)) {
            tree[name] = "link " + fs::read_symlink(entry.path()).generic_u8string();
        } else if (fs::is_directory(status)) {
            tree[name] = "folder";
        } else {
            tree[name] = "file " + std::to_string(static_cast<unsigned>(status.permissions() & fs::perms::mask)) + " " +
                         read_file(entry.path());
        }
    }
    return tree;
}

// What one extraction left behind. The tree is recorded after a throw as well, so that leftovers
// of a refused archive would be seen.
struct Outcome {
    std::map<std::string, std::string> tree;
    bool threw = false;
};

Outcome extract(const fs::path& archive, const fs::path& dest, unsigned threads,
                const std::function<void(const fs::path&)>& prepare) {
    fs::create_directories(dest);
    // Runs on the existing, empty destination before the extraction, so that both runs of a case
    // start from the same state.
    if (prepare) prepare(dest);
    Outcome outcome;
    try {
        velmora::zip::extract_all(archive, dest, threads);
    } catch (const std::runtime_error&) {
        outcome.threw = true;
    }
    outcome.tree = snapshot(dest);
    return outcome;
}

// Members added to big_base and what must come of them. With refused set, both runs must throw and
// leave the destination empty; otherwise their trees must be equal, and the files in expected must
// hold the content given there.
struct Case {
    const char* label;
    std::vector<ZipEntry> extra;                              // after the base members
    std::vector<std::pair<std::string, std::string>> rename;  // stored names made equal afterwards
    bool parallel;                                            // whether the planner may use threads
    std::function<void(const fs::path& dest)> prepare;        // what the destination holds beforehand
    std::map<std::string, std::string> expected = {};         // files whose content archive order decides
    bool refused = false;  // names that clash: the listing refuses the archive before anything is written
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

#ifdef _WIN32
// This decides whether two names that differ in case are refused. The planner is expected to
// choose one thread for them on either kind of system.
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

class ParallelExtract : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelExtract, LeavesTheTreeOfArchiveOrder) {
    const Case& c = GetParam();
    TempDir temp;
    const fs::path archive = temp / "package.zip";
    std::vector<ZipEntry> entries = big_base();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    make_zip(archive, entries);
    for (const auto& [from, to] : c.rename) rename_member(archive, from, to);

    {
        // Equal trees cannot show whether threads were used, as two runs in archive order would
        // match too, so the planner is asked directly. The block closes this archive before the
        // extractions open the file again.
        velmora::zip::Archive opened(archive);
        const unsigned threads = velmora::zip::extraction_threads(opened.members(temp / "any"), 4);
        if (c.parallel) {
            EXPECT_EQ(threads, 4u);
        } else {
            EXPECT_EQ(threads, 1u);
        }
    }

    const Outcome in_order = extract(archive, temp / "in_order", 1, c.prepare);
    const Outcome parallel = extract(archive, temp / "parallel", 4, c.prepare);
    if (c.refused) {
        EXPECT_TRUE(in_order.threw);
        EXPECT_TRUE(parallel.threw);
        EXPECT_TRUE(in_order.tree.empty());
        EXPECT_TRUE(parallel.tree.empty());
        return;
    }
    EXPECT_EQ(parallel.threw, in_order.threw);
    EXPECT_EQ(parallel.tree.size(), in_order.tree.size());
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both trees with
    // megabytes of file content. The comparison of sizes before it gives a readable hint.
    EXPECT_TRUE(parallel.tree == in_order.tree);
    // Keeps two equal but nearly empty trees from passing. The base alone has 26 entries and
    // yields 31 items, as the five "mod" folders are counted too.
    EXPECT_GE(in_order.tree.size(), entries.size() - 1);
    for (const auto& [file, content] : c.expected) {
        EXPECT_EQ(read_file(temp / "parallel" / fs::u8path(file)), content) << file;
    }
}

// The values follow the fields of Case, and a row that stops after prepare expects no particular
// content and no refusal. The rows that expect one thread hold names that meet, exactly or apart
// from case, or a file that would have to be a folder: there the order of writing could change the
// result.
INSTANTIATE_TEST_SUITE_P(
    Archives, ParallelExtract,
    ::testing::Values(
        Case{"distinct names", {{"readme.txt", "hello", {}, false}, {"empty/", "", {}, true}}, {}, true, {}},
        Case{"over an earlier installation",
             {},
             {},
             true,
             [](const fs::path& dest) {
                 // This is the path of a base member, since 1 % 5 = 1 puts file 1 in "mod1", while
                 // user.cfg is no member at all.
                 write_file(dest / "_internal" / "mod1" / "file1.bin", "old");
                 write_file(dest / "user.cfg", "kept");
             }},
        // Two members of one name: which one a tool keeps differs, so neither is.
        Case{"same name twice",
             {{"_internal/dup/AAAA.bin", "first", {}, false}, {"_internal/dup/BBBB.bin", "second", {}, false}},
             {{"_internal/dup/BBBB.bin", "_internal/dup/AAAA.bin"}},
             false,
             {},
             {},
             true},
        // One name on Windows, which compares names without regard to case.
        Case{"same name in another case",
             {{"_internal/Data.bin", "upper", {}, false}, {"_internal/data.bin", "lower", {}, false}},
             {},
             false,
             {},
             {},
             kNamesIgnoreCase},
        Case{"folder member named as a file",
             {{"_internal/both", "a file", {}, false}, {"_internal/both/", "", {}, true}},
             {},
             false,
             {},
             {},
             true},
        Case{"file inside a file",
             {{"_internal/both", "a file", {}, false}, {"_internal/both/inner.txt", "inside", {}, false}},
             {},
             false,
             {},
             {},
             true},
        Case{"names that meet once made relative",
             {{"_internal/./same.txt", "dotted", {}, false}, {"_internal/same.txt", "plain", {}, false}},
             {},
             false,
             {},
             {},
             true}
#ifndef _WIN32
        ,
        // A folder link in the destination makes two members one file.
        Case{"through a folder link in the destination",
             {{"_internal/real/f.txt", "by the real folder", {}, false},
              {"_internal/alias/f.txt", "by the link", {}, false}},
             {},
             true,
             [](const fs::path& dest) {
                 // The stored names differ, so the planner allows threads, but "alias" leads to
                 // "real" and both members end in one file. The member stored later must win, as
                 // it does in archive order. The link target is relative to the folder that holds
                 // the link.
                 fs::create_directories(dest / "_internal" / "real");
                 fs::create_directory_symlink("real", dest / "_internal" / "alias");
             },
             {{"_internal/real/f.txt", "by the link"}}}
#endif
        ),
    [](const ::testing::TestParamInfo<Case>& info) {
        // gtest accepts letters, digits and underscores in test names, so the blanks of the label
        // are replaced.
        std::string name = info.param.label;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

TEST(ExtractionThreads, SmallArchivesAndOneThreadStayInOrder) {
    TempDir temp;
    const fs::path small = temp / "small.zip";
    make_zip(small, {{"a.txt", "a", {}, false}, {"b.txt", "b", {}, false}});
    velmora::zip::Archive opened(small);
    // Two members of one byte are not worth any threads, even when eight are offered.
    EXPECT_EQ(velmora::zip::extraction_threads(opened.members(temp / "d"), 8), 1u);

    const fs::path big = temp / "big.zip";
    make_zip(big, big_base());
    velmora::zip::Archive opened_big(big);
    const auto members = opened_big.members(temp / "d");
    EXPECT_EQ(velmora::zip::extraction_threads(members, 1), 1u);
    // The large archive gets the number asked for up to a cap: 3 gives 3, while 64 gives at most
    // 8.
    EXPECT_EQ(velmora::zip::extraction_threads(members, 3), 3u);
    EXPECT_LE(velmora::zip::extraction_threads(members, 64), 8u);
    EXPECT_GE(velmora::zip::default_extraction_threads(), 1u);
}

TEST(ParallelExtractFailure, ADamagedMemberFailsTheExtraction) {
    TempDir temp;
    const fs::path archive = temp / "package.zip";
    std::vector<ZipEntry> entries = big_base();
    // The odd seed gives random bytes, which deflate can hardly shrink, so the compressed data
    // stay close to 300000 bytes and offer ample room for the damage.
    entries.push_back({"_internal/zzzz.bin", data_of(300000, 99), {}, false});
    make_zip(archive, entries);
    std::string bytes = read_file(archive);
    // Inside the deflated data of the last member.
    const std::size_t local = bytes.find("_internal/zzzz.bin");  // its local header comes before the directory
    ASSERT_NE(local, std::string::npos);
    // Counted from the start of the name, 200 bytes lead past its 18 characters and a short extra
    // field into the data. XOR with a value other than zero changes each of the 60 bytes for
    // certain, which writing a fixed value would not.
    for (std::size_t i = local + 200; i < local + 260; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    write_file(archive, bytes);

    // The damage may show up as a broken stream or as a wrong checksum; either way the message
    // must be this one and name the member.
    EXPECT_THAT([&] { velmora::zip::extract_all(archive, temp / "dest", 4); },
                ThrowsMessage<velmora::zip::ZipError>(HasSubstr("压缩包中的文件已损坏 (_internal/zzzz.bin)")));
}

}  // namespace
