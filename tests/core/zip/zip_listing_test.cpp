// What the listing refuses before anything is written, one small archive per
// kind, and the foreign archives it reads as unzip reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/zip/zip_error.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_listing.h"
#include "raw_zip.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using velmora::test::raw_deflate;
using velmora::test::raw_local_record;
using velmora::test::raw_zip;
using velmora::test::RawMember;
using velmora::test::RawOptions;
using velmora::test::read_file;
using velmora::test::TempDir;
using velmora::test::write_file;
using Kind = velmora::zip::ZipError::Kind;

namespace {

// One archive that must be refused, with the error expected for it. The bytes come from a
// callable, so an archive is built when its own test runs and not while the suite is being
// registered. The text is compared whole, so it has to match the message including the member name
// in brackets.
struct Refused {
    const char* label;
    std::function<std::string()> bytes;
    std::string text;  // what the user reads
    Kind kind;
};

// gtest finds this by argument lookup and prints the label for a failing case, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

class ZipListingRefuses : public ::testing::TestWithParam<Refused> {};

// Refused with its reason in Chinese, and nothing at all is written: no file
// of the members before the one refused, no folder.
TEST_P(ZipListingRefuses, BeforeAnythingIsWritten) {
    TempDir temp;
    write_file(temp / "a.zip", GetParam().bytes());
    const fs::path dest = temp / "dest";
    // The error is caught by hand because its message, kind and detail are all compared. An
    // exception of another type is not caught here and fails the test through gtest itself.
    try {
        velmora::zip::extract_all(temp / "a.zip", dest, 1);
        ADD_FAILURE() << "extracted";
    } catch (const velmora::zip::ZipError& e) {
        EXPECT_EQ(e.what(), GetParam().text);
        EXPECT_EQ(e.kind(), GetParam().kind);
        // The detail must stay out of the message the user reads. An empty detail fails this check
        // too, because find() reports an empty string at position 0.
        EXPECT_EQ(std::string(e.what()).find(e.detail()), std::string::npos) << e.detail();
    }
    // Even an empty destination folder counts as something written, so the refusal has to come
    // before the folder is created.
    EXPECT_FALSE(fs::exists(dest));
}

const std::string kKernel(1 << 20, '\0');  // a megabyte of zeros: deflates to about a kilobyte

// Eight members whose directory entries all point at one deflated stream.
std::string shared_stream() {
    RawMember first{"bomb0.bin", kKernel, 8};
    std::vector<RawMember> members = {first};
    for (int i = 1; i < 8; ++i) {
        RawMember alias{"bomb" + std::to_string(i) + ".bin", kKernel, 8};
        // Offset 0 is the local record of bomb0.bin, the first thing in the archive. Entries 1 to
        // 7 therefore claim the same compressed bytes as entry 0, and the archive promises 8 MiB
        // out of a stream that holds one. The refusal is expected at bomb1.bin, the first entry
        // that claims bytes already taken.
        alias.local_header = 0;
        alias.directory_only = true;
        members.push_back(alias);
    }
    return raw_zip(members);
}

// The first member's stored data quotes the second member's local record.
std::string quoted_overlap() {
    const RawMember inner{"inner.bin", kKernel, 8};
    const std::string quoted = raw_local_record(inner);
    RawMember outer{"outer.bin", quoted};
    RawMember alias = inner;
    // A ZIP local header is 30 fixed bytes followed by the name, and outer.bin is the first
    // record, so its data begin at 30 + 9 = 39. The directory entry for inner.bin points there, at
    // a header that is itself part of outer.bin's stored data. The two entries have different
    // header offsets (0 and 39), so comparing offsets for equality would not reveal the overlap.
    // An extra field in the outer record would move the data and break this sum.
    alias.local_header = 30 + outer.name.size();
    alias.directory_only = true;
    return raw_zip({outer, alias});
}

// The last member has 3 bytes of data but claims 50, so the other 47 fall on the central directory
// behind it. A directory entry takes 46 bytes plus the name, at least 102 for these two, so the
// claimed range still ends inside the file and overlap is the thing left to object to. Both sizes
// are set alike because they must agree for a stored member.
std::string into_the_directory() {
    RawMember m{"m.bin", "abc"};
    m.compressed_size = 50;  // past its data, into the directory after it
    m.declared_size = 50;
    return raw_zip({RawMember{"n.bin", std::string(300, 'n')}, m});
}

// The values of a member are its name, its data, the compression method and the flags; a member
// without a method is stored. The lambda at the end turns the label into part of the test name, so
// labels must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ZipListingRefuses,
    ::testing::Values(Refused{"bzip2",
                              [] {
                                  // The data are four letters and no real bzip2 stream. Method
                                  // number 12 alone has to cause the refusal, before anything is
                                  // decompressed.
                                  return raw_zip({{"a.txt", "BZh9", 12}});
                              },
                              "不支持的压缩方式 bzip2 (a.txt)", Kind::Unsupported},
                      Refused{"lzma",
                              [] {
                                  return raw_zip({{"a.txt", "lzma", 14}});
                              },
                              "不支持的压缩方式 LZMA (a.txt)", Kind::Unsupported},
                      Refused{"deflate64",
                              [] {
                                  return raw_zip({{"a.txt", "d64", 9}});
                              },
                              "不支持的压缩方式 Deflate64 (a.txt)", Kind::Unsupported},
                      Refused{"ppmd",
                              [] {
                                  return raw_zip({{"a.txt", "ppmd", 98}});
                              },
                              "不支持的压缩方式 PPMd (a.txt)", Kind::Unsupported},
                      Refused{"unknown_method",
                              [] {
                                  // A method the message has no name for is shown by its number.
                                  return raw_zip({{"a.txt", "?", 77}});
                              },
                              "不支持的压缩方式 77 (a.txt)", Kind::Unsupported},
                      Refused{"encrypted",
                              [] {
                                  // Method 0 with bit 0 of the general purpose flags set, which is
                                  // how ZIP marks an encrypted member.
                                  return raw_zip({{"a.txt", "secret", 0, 0x0001}});
                              },
                              "不支持加密的文件 (a.txt)", Kind::Unsupported},
                      Refused{"aes",
                              [] {
                                  // Method 99 marks AES encryption. The flag is left clear here,
                                  // yet the message must be the one for encrypted files and not
                                  // the one for an unsupported method 99.
                                  return raw_zip({{"a.txt", "secret", 99}});
                              },
                              "不支持加密的文件 (a.txt)", Kind::Unsupported},
                      // The stored and the deflated member come first: neither may be written.
                      Refused{"mixed_methods",
                              [] {
                                  // The unsupported member is the last one, so the whole listing
                                  // has to be checked before the first member is extracted.
                                  return raw_zip({{"one.txt", "stored"},
                                                  {"two.txt", std::string(5000, 't'), 8},
                                                  {"three.txt", "BZh9", 12}});
                              },
                              "不支持的压缩方式 bzip2 (three.txt)", Kind::Unsupported},
                      Refused{"symbolic_link",
                              [] {
                                  RawMember link{"bin/run", "../lib/run.so"};
                                  // 0120000 is the file type of a symbolic link and 0777 its
                                  // permissions; the link's target is the member's data. Without
                                  // this mode the member would be an ordinary file of 13 bytes.
                                  link.unix_mode = 0120777;
                                  return raw_zip({{"Velmora.exe", "program"}, link});
                              },
                              "不支持符号链接 (bin/run)", Kind::Unsupported},
                      Refused{"same_file_twice",
                              [] {
                                  return raw_zip({{"a.txt", "first"}, {"a.txt", "second"}});
                              },
                              "压缩包中有重名的文件 (a.txt)", Kind::Damaged},
                      Refused{"same_file_once_made_relative",
                              [] {
                                  // Dropping the leading slash and the "." part turns the second
                                  // name into "x/a.txt", which the first already has. The message
                                  // quotes the name as stored, not the cleaned one.
                                  return raw_zip({{"x/a.txt", "first"}, {"/x/./a.txt", "s"}});
                              },
                              "压缩包中有重名的文件 (/x/./a.txt)", Kind::Damaged},
                      Refused{"file_then_folder",
                              [] {
                                  // "lib" and "lib/" differ as strings but lead to one path, which
                                  // cannot be a file and a folder at once. 040755 is the folder
                                  // type with mode 0755.
                                  RawMember folder{"lib/", ""};
                                  folder.unix_mode = 040755;
                                  return raw_zip({{"lib", "a file"}, folder});
                              },
                              "压缩包中的文件与文件夹同名 (lib/)", Kind::Damaged},
                      Refused{"file_inside_a_file",
                              [] {
                                  // The second member needs "lib" to be a folder while the first
                                  // makes it a file. The message names the later of the two.
                                  return raw_zip({{"lib", "a file"}, {"lib/inner.txt", "inside"}});
                              },
                              "压缩包中的文件与文件夹同名 (lib/inner.txt)", Kind::Damaged},
                      Refused{"name_too_long",
                              [] {
                                  // The part after "d/" has 256 characters, one more than the 255
                                  // that common file systems take for a single name. The path as a
                                  // whole is still short, so this is apart from the limit on path
                                  // length.
                                  return raw_zip({{"d/" + std::string(256, 'n'), "x"}});
                              },
                              "文件名过长，无法保存 (d/" + std::string(256, 'n') + ")", Kind::Unwritable},
                      Refused{"shared_stream", shared_stream, "压缩包中的文件数据相互重叠，可能是压缩炸弹 (bomb1.bin)",
                              Kind::Damaged},
                      Refused{"quoted_overlap", quoted_overlap,
                              "压缩包中的文件数据相互重叠，可能是压缩炸弹 (inner.bin)", Kind::Damaged},
                      Refused{"data_into_the_directory", into_the_directory,
                              "压缩包中的文件数据相互重叠，可能是压缩炸弹 (m.bin)", Kind::Damaged}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.label); });

// A path longer than the system's calls take is refused whole, not failed part-way.
TEST(ZipListing, APathTooLongForTheSystemIsRefused) {
    TempDir temp;
    // Parts of 200 characters stay below the limit for one name, so the total length is what must
    // be refused. The loop runs until the name alone exceeds kMaxFilePath, which makes the result
    // independent of how long the temporary folder's path is.
    std::string name;
    while (name.size() <= velmora::zip::kMaxFilePath) name += std::string(200, 'p') + "/";
    name += "f.txt";
    write_file(temp / "a.zip", raw_zip({{name, "x"}}));
    try {
        velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
        ADD_FAILURE() << "extracted";
    } catch (const velmora::zip::ZipError& e) {
        EXPECT_EQ(std::string(e.what()), "路径过长，无法保存 (" + name + ")");
    }
    EXPECT_FALSE(fs::exists(temp / "dest"));
}

// Two folder entries of one name are harmless: both make the same folder.
TEST(ZipListing, AFolderEntryTwiceIsNoConflict) {
    TempDir temp;
    RawMember folder{"lib/", ""};
    folder.unix_mode = 040755;
    // The file stands between the two folder entries, so the folder exists and has content when
    // its second entry is reached, and that content must survive.
    write_file(temp / "a.zip", raw_zip({folder, {"lib/a.txt", "a"}, folder}));
    velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
    EXPECT_EQ(read_file(temp / "dest" / "lib" / "a.txt"), "a");
}

// How an archive behind leading data is written. With adjusted set, the stored offsets count the
// prefix; without it they still start at the archive's own first byte.
struct Stub {
    const char* label;
    bool zip64;
    bool adjusted;
};

void PrintTo(const Stub& c, std::ostream* os) { *os << c.label; }

class ZipAfterAStub : public ::testing::TestWithParam<Stub> {};

// Data before the archive (a self-extractor's stub, a concatenation), with the
// offsets left as they were or adjusted to count it: read as unzip and bsdtar read it.
TEST_P(ZipAfterAStub, IsReadWithItsOffsetsShifted) {
    TempDir temp;
    RawOptions options;
    options.zip64 = GetParam().zip64;
    // 2 + 3000 = 3002 bytes in front of the first local record.
    options.prefix = "MZ" + std::string(3000, 's');
    options.adjust_offsets = GetParam().adjusted;
    write_file(temp / "a.zip",
               raw_zip({{"Velmora.exe", "program"}, {"lib/data.txt", std::string(9000, 'd'), 8}}, options));
    velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
    EXPECT_EQ(read_file(temp / "dest" / "Velmora.exe"), "program");
    EXPECT_EQ(read_file(temp / "dest" / "lib" / "data.txt"), std::string(9000, 'd'));
    // The shift is what has to be added to a stored offset to get the place in the file.
    // Unadjusted, the first member is stored as offset 0 and lies at byte 3002, so the shift is
    // 3002; adjusted offsets already say 3002 and need 0.
    EXPECT_EQ(velmora::zip::Archive(temp / "a.zip").offset_shift(), GetParam().adjusted ? 0u : 3002u);
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipAfterAStub,
                         ::testing::Values(Stub{"offsets_unadjusted", false, false},
                                           Stub{"offsets_adjusted", false, true},
                                           Stub{"zip64_offsets_unadjusted", true, false}),
                         [](const ::testing::TestParamInfo<Stub>& info) { return std::string(info.param.label); });

// Proving reads every member as extraction would and writes nothing.
TEST(ZipProve, FindsADamagedLastMemberWithoutWriting) {
    TempDir temp;
    RawMember last{"z.bin", std::string(100000, 'z'), 8};
    // The data still inflate without an error; the stored checksum is simply not theirs. Only a
    // reader that goes through the member to its end and compares the CRC can notice.
    last.crc = 0x12345678;
    write_file(temp / "a.zip", raw_zip({{"a.txt", "a"}, {"b.bin", std::string(70000, 'b'), 8}, last}));
    velmora::zip::Archive archive(temp / "a.zip");
    // The destination serves to form the members' target paths. It does not exist here and must
    // not exist at the end either.
    const auto members = archive.members(temp / "dest");
    // The listing itself is in order, so this must pass. It stands outside the try block, where a
    // throw would fail the test.
    velmora::zip::check_listing(archive, members);
    // One thread and four must name the same member with the same detail. Both rounds use the same
    // archive object and member list, so a failed proof has to leave them usable.
    for (const unsigned threads : {1u, 4u}) {
        try {
            velmora::zip::prove_all(archive, members, threads);
            ADD_FAILURE() << "proved";
        } catch (const velmora::zip::ZipError& e) {
            EXPECT_EQ(std::string(e.what()), "压缩包中的文件已损坏 (z.bin)");
            EXPECT_EQ(e.detail(), "CRC error");
        }
    }
    EXPECT_FALSE(fs::exists(temp / "dest"));

    write_file(temp / "b.zip", raw_zip({{"a.txt", "a"}, {"b.bin", std::string(70000, 'b'), 8}}));
    velmora::zip::Archive good(temp / "b.zip");
    // The same first two members without the damaged one pass, which ties the failure above to
    // z.bin. The thread count is left to its default.
    EXPECT_NO_THROW(velmora::zip::prove_all(good, good.members(temp / "dest")));
    EXPECT_FALSE(fs::exists(temp / "dest"));
}

#ifndef _WIN32
// Folder modes as unzip restores them, the special bits stripped; the owner
// keeps reading, writing and searching every folder, so that a later update
// can replace what it holds.
TEST(ZipFolderModes, AreRestoredOnceTheirContentIsWritten) {
    TempDir temp;
    auto folder = [](const std::string& name, std::uint32_t mode) {
        RawMember m{name, ""};
        m.unix_mode = 040000 | mode;
        return m;
    };
    // "sealed/" comes before the file inside it and has no write permission. If its mode were set
    // as soon as the folder is made, an ordinary user could not create inside.txt in it, so folder
    // modes have to wait until the content is written.
    write_file(temp / "a.zip", raw_zip({folder("private/", 0750),
                                        folder("shared/", 0777),
                                        folder("sticky/", 01777),
                                        folder("sealed/", 0555),
                                        {"sealed/inside.txt", "in"},
                                        {"plain/file.txt", "p"}}));
    velmora::zip::extract_all(temp / "a.zip", temp / "dest", 1);
    auto mode_of = [&](const char* name) {
        // The mask covers the special bits as well as the nine permission bits, so a sticky bit
        // left in place would show up in the comparison.
        return static_cast<unsigned>(fs::status(temp / "dest" / name).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode_of("private"), 0750u);
    // A folder made under the common umask of 022 would end up as 0755, so 0777 calls for the mode
    // to be set explicitly afterwards.
    EXPECT_EQ(mode_of("shared"), 0777u);
    EXPECT_EQ(mode_of("sticky"), 0777u);
    // 0555 with the owner's 0700 added gives 0755.
    EXPECT_EQ(mode_of("sealed"), 0755u);
    EXPECT_EQ(read_file(temp / "dest" / "sealed" / "inside.txt"), "in");
}
#endif

}  // namespace
