/*
 * Checks the helpers that provisioning builds on: which version texts may become file names, how
 * the version file is replaced, how manifests and digest headers are read, and how content is
 * hashed. The SHA-256 of "abc" links the digest tests, since the header parser, the file hash and
 * the background hasher must all arrive at the same 32 bytes. File tests work in temporary folders
 * and compare exact bytes. Failures are checked by exception type and a part of the message, so a
 * changed message text breaks them too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/sha256.h"
#include "core/crypto/sha256_background.h"
#include "core/text/hex.h"
#include "file_size_limit.h"
#include "provisioning/provisioning_common.h"
#include "test_env.h"
#include "test_files.h"

namespace p = velmora::provisioning;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// SHA-256 of "abc".
const char* const kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The same 32 bytes as kAbcHex in base64: the first three, ba 78 16, become "ungW". If one
// constant changes, the other must change with it.
const char* const kAbcBase64 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

TEST(UsableVersion, NeedsTextWithoutSlashes) {
    EXPECT_TRUE(p::is_usable_version("2.1.0"));
    EXPECT_TRUE(p::is_usable_version("2.0 beta"));
    EXPECT_FALSE(p::is_usable_version(""));
    EXPECT_FALSE(p::is_usable_version("../2.0"));
    EXPECT_FALSE(p::is_usable_version("2\\0"));
    // What a file name can hold, no length of characters beside that: 65 characters are a version.
    EXPECT_TRUE(p::is_usable_version(std::string(65, '1')));
    EXPECT_TRUE(p::is_usable_version(std::string(119, '1')));
    // Four Chinese characters take three bytes each in UTF-8, so this is 112 bytes, still below
    // the 119 accepted above.
    EXPECT_TRUE(p::is_usable_version(std::string(100, '1') + "测试版本"));
    EXPECT_FALSE(p::is_usable_version(std::string(120, '1')));  // two of them would not fit a patch file's name
    EXPECT_TRUE(p::is_usable_version("2.0-rc.1 (x86)"));
    // Control characters, path dots, invisible direction marks, characters that Windows forbids in
    // file names, and a byte that is not UTF-8. The embedded NUL needs the explicit length 4, or
    // the string would end after "2". One literal is split because the hex escape would otherwise
    // swallow the digit that follows it.
    for (const std::string& bad :
         {std::string("2.0\r"), std::string("2.0\x1b[0m"), std::string("2\0.0", 4), std::string("2.0\x7f"),
          std::string("2.0\xc2\x85"), std::string("."), std::string(".."), std::string("1.0\xe2\x80\xae"),
          std::string("\xe2\x81\xa6"
                      "2.0"),
          std::string("2.0\xe2\x80\x8f"), std::string("2.0\xd8\x9c"), std::string("2.0?"), std::string("2:0"),
          std::string("2.0*"), std::string("<2.0>"), std::string("2\"0"), std::string("2|0"), std::string("2.0\xff")}) {
        EXPECT_FALSE(p::is_usable_version(bad)) << bad;
    }
}

// A full disk (here: a file-size limit) leaves the earlier version file whole and no temporary file beside it.
// Windows has no file-size limit to make one with.
#ifndef _WIN32
TEST(VersionFile, AFailedWriteLeavesTheEarlierFile) {
    velmora::test::TempDir tmp;
    p::write_version_file(tmp.path(), "1.0.0");
    EXPECT_EQ(velmora::test::read_file(tmp / "version.txt"), "1.0.0");

    {
        // Four bytes are too few for the five of "1.1.0", so the write itself fails. The block
        // ends the limit, and the same write then succeeds below.
        velmora::test::FileSizeLimit full_disk(4);
        EXPECT_THAT([&] { p::write_version_file(tmp.path(), "1.1.0"); },
                    ThrowsMessage<std::runtime_error>(HasSubstr("无法写入文件")));
    }

    EXPECT_EQ(velmora::test::read_file(tmp / "version.txt"), "1.0.0");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 1);
    p::write_version_file(tmp.path(), "1.1.0");
    EXPECT_EQ(velmora::test::read_file(tmp / "version.txt"), "1.1.0");
}
#endif

TEST(ParseManifest, AcceptsOnlyJsonObjects) {
    EXPECT_EQ(p::parse_manifest(R"({"latest_version": "2.0"})").at("latest_version"), "2.0");
    EXPECT_THAT([] { p::parse_manifest("<html>"); }, ThrowsMessage<std::runtime_error>(HasSubstr("不是有效的 JSON")));
    EXPECT_THAT([] { p::parse_manifest(""); }, ThrowsMessage<std::runtime_error>(HasSubstr("不是有效的 JSON")));
    // Valid JSON with something other than an object at the top gets its own message, apart from
    // text that does not parse.
    EXPECT_THAT([] { p::parse_manifest("[1]"); }, ThrowsMessage<std::runtime_error>(HasSubstr("不是 JSON 对象")));
    EXPECT_THAT([] { p::parse_manifest("\"2.0\""); }, ThrowsMessage<std::runtime_error>(HasSubstr("不是 JSON 对象")));
    const auto manifest = p::parse_manifest(R"({"a": 1, "b": "x", "c": null})");
    // A number and a null read as if the field were absent, so callers have one case to handle
    // instead of three.
    EXPECT_EQ(p::text_field(manifest, "a"), std::nullopt);
    EXPECT_EQ(p::text_field(manifest, "b"), "x");
    EXPECT_EQ(p::text_field(manifest, "c"), std::nullopt);
    EXPECT_EQ(p::text_field(manifest, "d"), std::nullopt);
}

// The header is the input and found tells whether a usable SHA-256 member is expected. Cases that
// find one all carry the digest of "abc", so no expected value is stored.
struct DigestCase {
    const char* name;
    const char* header;
    bool found;
};

class ReprDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(ReprDigest, FindsTheSha256Member) {
    const auto digest = p::repr_digest_sha256(GetParam().header);
    ASSERT_EQ(digest.has_value(), GetParam().found) << GetParam().header;
    if (digest) {
        EXPECT_EQ(velmora::hex::encode(*digest), kAbcHex);
    }
}

// The refused headers differ in where they fail: no SHA-256 member, no colons around the value,
// text that is not base64, a wrong length, and an upper-case key. "AAAA" is valid base64 but
// decodes to three bytes, not 32.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReprDigest,
    ::testing::Values(
        DigestCase{"alone", "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:", true},
        DigestCase{"after_sha512", "sha-512=:AAAA:, sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:", true},
        DigestCase{"blanks_and_a_parameter", "  sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:;p=1 ", true},
        DigestCase{"sha512_only", "sha-512=:AAAA:", false}, DigestCase{"empty", "", false},
        DigestCase{"without_colons", "sha-256=ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", false},
        DigestCase{"not_base64", "sha-256=:not base64!:", false}, DigestCase{"not_32_bytes", "sha-256=:AAAA:", false},
        DigestCase{"upper_case_key", "SHA-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileSha256, DigestsTheContent) {
    velmora::test::TempDir temp;
    const auto file = temp / "abc.bin";
    std::ofstream(file, std::ios::binary) << "abc";
    EXPECT_EQ(velmora::hex::encode(velmora::sha256::of_file(file)), kAbcHex);
    EXPECT_EQ(velmora::sha256::of("abc"), velmora::sha256::of_file(file));
    // Compares an optional with a plain digest, so a header that was not recognised fails here as
    // well.
    EXPECT_EQ(p::repr_digest_sha256(std::string("sha-256=:") + kAbcBase64 + ":"), velmora::sha256::of_file(file));
    EXPECT_THAT([&] { velmora::sha256::of_file(temp / "missing.bin"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("无法打开文件 " + (temp / "missing.bin").u8string())));
}

// Fed in pieces of every size around its 1 MiB block, past its queue's 4 MiB,
// from a file and after a reset, the background hasher gives the digest of the
// bytes in order.
TEST(BackgroundSha256, DigestsTheBytesInTheOrderFed) {
    // The 17 extra bytes make the data end off a block boundary, so the last block is a partial
    // one.
    std::string data(7 * 1024 * 1024 + 17, '\0');
    // The bytes vary along the data, so that a block lost, repeated or out of order would change
    // the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    velmora::test::TempDir temp;
    const auto file = temp / "held.bin";
    std::ofstream(file, std::ios::binary) << data.substr(0, 100000);

    velmora::sha256::BackgroundHasher hasher;
    // These bytes must leave no trace: reset has to discard them before the real data is fed.
    hasher.update("noise", 5);
    hasher.reset();
    // Takes the first 70000 of the file's 100000 bytes; the loop goes on from offset 70000 in
    // memory.
    hasher.update_from_file(file, 70000);
    // One round adds 3219462 bytes. Two rounds leave 831125 of the 7270049 to feed, so the third
    // ends early, with its 1048575 piece cut to 822932. The empty piece does not stall the loop,
    // because i still advances.
    const std::size_t pieces[] = {0, 1, 8192, 1048575, 1048576, 1048577, 5, 65536};
    std::size_t at = 70000;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % 8], data.size() - at);
        hasher.update(data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(hasher.finish(), velmora::sha256::of(data));
    hasher.update("abc", 3);  // finish starts afresh
    EXPECT_EQ(velmora::hex::encode(hasher.finish()), kAbcHex);
    // One byte more than the file holds is an error; a digest of fewer bytes than asked for would
    // go unnoticed.
    EXPECT_THAT([&] { hasher.update_from_file(file, 100001); },
                ThrowsMessage<std::runtime_error>(HasSubstr("文件比预期的短")));
}

TEST(VersionFile, WritesTheBareVersionAndReplacesIt) {
    velmora::test::TempDir temp;
    // Longer than the new version and ending in a newline, so a write that did not replace the
    // whole file would leave a visible tail.
    std::ofstream(temp / "version.txt", std::ios::binary) << "1.0.0-old-and-longer\n";
    const auto file = p::write_version_file(temp.path(), "2.1.0");
    EXPECT_EQ(file.u8string(), (temp / "version.txt").u8string());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2.1.0");
    EXPECT_THAT([&] { p::write_version_file(temp / "missing-dir", "2.1.0"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("无法创建临时文件 " + (temp / "missing-dir").u8string())));
}

}  // namespace
