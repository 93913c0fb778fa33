// Archives written byte by byte, for what the usual writers never produce:
// Zip64 records, old name encodings, and members whose records lie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "core/zip/zip_error.h"
#include "core/zip/zip_extract.h"
#include "test_files.h"
#include "test_https_server.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;

namespace {

struct RawMember {
    std::string name;  // the stored bytes
    std::string data;  // uncompressed
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::string central_extra = {};
    std::optional<std::uint32_t> crc = {};            // a lie about the CRC
    std::optional<std::uint64_t> declared_size = {};  // a lie about the uncompressed size
    std::optional<std::uint64_t> compressed_size = {};
    std::optional<std::uint64_t> local_header = {};
};

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string raw_deflate(const std::string& data) {
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The archive's bytes; with zip64 every size and offset goes through the Zip64 records.
std::string raw_zip(const std::vector<RawMember>& members, bool zip64 = false) {
    std::string out;
    std::string central;
    for (const RawMember& m : members) {
        const std::string stored = m.method == 8 ? raw_deflate(m.data) : m.data;
        const std::uint32_t crc = m.crc.value_or(crc_of(m.data));
        const std::uint64_t size = m.declared_size.value_or(m.data.size());
        const std::uint64_t compressed = m.compressed_size.value_or(stored.size());
        const std::uint64_t offset = m.local_header.value_or(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put32(out, 0x00210000);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(compressed));
        put32(out, static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint32_t>(m.name.size()));
        put16(out, 0);
        out += m.name;
        out += stored;

        std::string extra = m.central_extra;
        if (zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, compressed);
            put64(extra, offset);
        }
        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20);
        put16(central, 20);
        put16(central, m.flags);
        put16(central, m.method);
        put32(central, 0x00210000);
        put32(central, crc);
        put32(central, zip64 ? 0xffffffff : static_cast<std::uint32_t>(compressed));
        put32(central, zip64 ? 0xffffffff : static_cast<std::uint32_t>(size));
        put16(central, static_cast<std::uint32_t>(m.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0100644u << 16);
        put32(central, zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
        central += m.name;
        central += extra;
    }
    const std::uint64_t directory_offset = out.size();
    out += central;
    if (zip64) {
        const std::uint64_t record = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, central.size());
        put64(out, directory_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(members.size()));
    put16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(members.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(directory_offset));
    put16(out, 0);
    return out;
}

// An Info-ZIP Unicode path field naming the raw name `for_name` as `unicode`.
std::string unicode_path(const std::string& for_name, const std::string& unicode) {
    std::string field;
    put16(field, 0x7075);
    put16(field, static_cast<std::uint32_t>(5 + unicode.size()));
    field += '\x01';
    put32(field, crc_of(for_name));
    field += unicode;
    return field;
}

struct Readable {
    const char* label;
    std::vector<RawMember> members;
    bool zip64;
    std::vector<std::pair<std::string, std::string>> expected;  // name as read, then content
};

void PrintTo(const Readable& c, std::ostream* os) { *os << c.label; }

class ZipArchiveReads : public ::testing::TestWithParam<Readable> {};

TEST_P(ZipArchiveReads, NamesAndDataAsMeant) {
    const Readable& c = GetParam();
    TempDir temp;
    write_file(temp / "a.zip", raw_zip(c.members, c.zip64));
    const fs::path dest = temp / "dest";
    {
        velmora::zip::Archive archive(temp / "a.zip");
        const auto members = archive.members(dest);
        ASSERT_EQ(members.size(), c.expected.size());
        for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].stored_name, c.expected[i].first);
    }
    velmora::zip::extract_all(temp / "a.zip", dest);
    for (const auto& [name, content] : c.expected) EXPECT_EQ(read_file(dest / fs::u8path(name)), content) << name;
}

const std::string kText(70000, 't');

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipArchiveReads,
    ::testing::Values(Readable{"zip64 records",
                               {{"stored.bin", "plain"}, {"deflated.txt", kText, 8}},
                               true,
                               {{"stored.bin", "plain"}, {"deflated.txt", kText}}},
                      Readable{"utf8 flag", {{"数据/文件.txt", "a", 0, 0x0800}}, false, {{"数据/文件.txt", "a"}}},
                      Readable{"unflagged utf8", {{"数据.txt", "b"}}, false, {{"数据.txt", "b"}}},
                      Readable{"code page 437", {{"caf\x82 \x9c.txt", "c"}}, false, {{"café £.txt", "c"}}},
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
    std::function<std::string()> bytes;
    std::uint64_t most_on_disk = 1000;  // what m.bin declares
    Kind kind = Kind::Damaged;
    // For the user, in Chinese; the reader's English reason is only in the detail. Empty: the whole archive's.
    std::string text = "压缩包中的文件已损坏 (m.bin)";
};

void PrintTo(const Damaged& c, std::ostream* os) { *os << c.label; }

class ZipArchiveRefuses : public ::testing::TestWithParam<Damaged> {};

TEST_P(ZipArchiveRefuses, ADamagedMember) {
    TempDir temp;
    write_file(temp / "a.zip", GetParam().bytes());
    const fs::path dest = temp / "dest";
    try {
        velmora::zip::extract_all(temp / "a.zip", dest, 1);
        ADD_FAILURE() << "extracted";
    } catch (const velmora::zip::ZipError& e) {
        const Damaged& c = GetParam();
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.what(), c.text.empty() ? "压缩包已损坏: " + (temp / "a.zip").u8string() : c.text);
        EXPECT_EQ(e.member(), c.text.empty() ? "" : "m.bin");
        EXPECT_THAT(e.detail(), HasSubstr(c.reason));
        EXPECT_EQ(std::string(e.what()).find(e.detail()), std::string::npos) << e.detail();
    }
    if (fs::exists(dest / "m.bin")) {
        EXPECT_LE(fs::file_size(dest / "m.bin"), GetParam().most_on_disk);
    }
}

const std::string kData(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipArchiveRefuses,
    ::testing::Values(Damaged{"wrong crc", "CRC error",
                              [] {
                                  return raw_zip({{"m.bin", std::string(1000, 'x'), 0, 0, "", 0x12345678u}});
                              }},
                      Damaged{"stored data longer than declared", "past its declared 1000 bytes",
                              [] {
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
                      Damaged{"shorter than declared", "not the declared 900",
                              [] {
                                  return raw_zip({{"m.bin", "short", 8, 0, "", {}, 900}});
                              }},
                      Damaged{"compressed data cut short", "Zlib error",
                              [] {
                                  RawMember m{"m.bin", std::string(1000, 'x'), 8};
                                  m.compressed_size = 3;
                                  return raw_zip({m});
                              }},
                      Damaged{"data past the end of the file", "Premature end of file",
                              [] {
                                  RawMember m{"m.bin", "abc"};
                                  m.compressed_size = 1u << 30;
                                  m.declared_size = 1u << 30;
                                  return raw_zip({m});
                              }},
                      Damaged{"unknown method", "Compression method not supported",
                              [] {
                                  return raw_zip({{"m.bin", "abc", 12}});
                              },
                              1000, Kind::Unsupported, "不支持的压缩方式 12 (m.bin)"},
                      Damaged{"encrypted", "Encryption method not supported",
                              [] {
                                  return raw_zip({{"m.bin", "abc", 0, 0x0001}});
                              },
                              1000, Kind::Unsupported, "不支持加密的文件 (m.bin)"},
                      Damaged{"local header elsewhere", "Not a zip archive",
                              [] {
                                  RawMember m{"m.bin", "abc"};
                                  m.local_header = 2;
                                  return raw_zip({m});
                              }},
                      Damaged{"invalid utf8 under the flag", "Zip archive inconsistent",
                              [] {
                                  return raw_zip({{"m\xff.bin", "abc", 0, 0x0800}});
                              },
                              1000, Kind::Damaged, ""},
                      Damaged{"more members announced than held", "Zip archive inconsistent",
                              [] {
                                  std::string bytes = raw_zip({{"m.bin", "abc"}});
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

TEST(ZipArchiveOpen, AMissingFileIsUnreadableInChinese) {
    TempDir temp;
    try {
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
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned threads = velmora::zip::default_extraction_threads();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(threads, 1u);
}
#endif

}  // namespace
