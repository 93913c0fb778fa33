// Version manifest and package downloads of the reference service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "core/text/hex.h"
#include "service/release_folder.h"
#include "service_fixture.h"
#include "test_files.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::test::read_file;

namespace {

class Releases : public ::testing::Test {
protected:
    // Every test gets a running service whose folder holds two full packages and the patch between
    // them. The members are built first, so the folder is there when the packages are written.
    Releases() {
        fs::path exe = trees / "sample-main";
        std::ofstream(exe) << "#!/bin/sh\necho sample\n";
        velmora::release::SampleOptions options;
        options.main_exe = exe;
        options.blob_bytes = 300 * 1000;  // several pieces of the service's reads
        for (const char* v : {"1.0.0", "1.1.0"}) velmora::release::write_sample_tree(trees / v, v, options);
        velmora::release::make_full_package(trees / "1.0.0", "1.0.0", service.releases_dir());
        velmora::release::make_full_package(trees / "1.1.0", "1.1.0", service.releases_dir());
        velmora::release::make_patch_package(trees / "1.0.0", trees / "1.1.0", "1.0.0", "1.1.0",
                                             service.releases_dir());
        // Kept in memory as the reference that answers are compared with, byte for byte.
        full = read_file(service.releases_dir() / "Velmora-1.1.0.zip");
        patch = read_file(service.releases_dir() / "patch-1.0.0-to-1.1.0.zip");
    }

    velmora::test::TempDir trees;
    velmora::test::RunningService service;
    std::string full, patch;
};

// The header value expected for these bytes: the digest in base64 between colons. The hash
// function takes a file, so they are written out first; the stream is a temporary and is closed
// before the file is read.
std::string digest_header_of(const std::string& bytes) {
    velmora::test::TempDir d;
    std::ofstream(d / "f", std::ios::binary) << bytes;
    return "sha-256=:" + velmora::base64::encode(velmora::sha256::of_file(d / "f")) + ":";
}

TEST_F(Releases, TheManifestFollowsTheFolder) {
    // Things that are not packages are not offered.
    std::ofstream(service.releases_dir() / "notes.txt") << "x";
    // The x is not a number, so this name holds no version. Taken as one, it would outrank 1.1.0
    // below.
    std::ofstream(service.releases_dir() / "Velmora-9.x.zip") << "x";
    // The target version is empty; the manifest must still list exactly one patch.
    std::ofstream(service.releases_dir() / "patch-1.0.0-to-.zip") << "x";
    // The name is right but it is a directory; if only names were looked at, 9.9.9 would be the
    // latest.
    fs::create_directory(service.releases_dir() / "Velmora-9.9.9.zip");

    auto r = service.request("GET", "/api/version/check");
    ASSERT_EQ(r.status, 200) << r.body;
    json m = json::parse(r.body);
    EXPECT_EQ(m.at("latest_version"), "1.1.0");
    // The same version is given under two keys, and both have to agree.
    EXPECT_EQ(m.at("version"), "1.1.0");
    ASSERT_EQ(m.at("patches").size(), 1u);
    const json& p = m["patches"][0];
    EXPECT_EQ(p.at("from_version"), "1.0.0");
    EXPECT_EQ(p.at("to_version"), "1.1.0");
    // A path without host, and the same one the patch is fetched from in the tests below.
    EXPECT_EQ(p.at("url"), "/api/version/patch/patch-1.0.0-to-1.1.0.zip");
    EXPECT_EQ(p.at("size").get<std::uint64_t>(), patch.size());
    EXPECT_EQ(p.at("sha256"),
              velmora::hex::encode(velmora::sha256::of_file(service.releases_dir() / "patch-1.0.0-to-1.1.0.zip")));

    // A newer package dropped into the folder is the latest at once; 1.10 is above 1.9.
    fs::copy_file(service.releases_dir() / "Velmora-1.1.0.zip", service.releases_dir() / "Velmora-1.9.0.zip");
    // All copies hold the 1.1.0 package, so the version comes from the file's name, not its
    // content. Compared as text, 1.9.0 would win because 9 sorts after 1; compared as numbers, 10
    // is above 9.
    fs::copy_file(service.releases_dir() / "Velmora-1.1.0.zip", service.releases_dir() / "Velmora-1.10.0.zip");
    EXPECT_EQ(json::parse(service.request("GET", "/api/version/check").body).at("latest_version"), "1.10.0");
}

TEST_F(Releases, AnEmptyFolderOffersNoVersion) {
    for (const auto& e : fs::directory_iterator(service.releases_dir())) fs::remove(e.path());
    auto r = service.request("GET", "/api/version/check");
    EXPECT_NE(r.status, 200);
    // parse throws on anything but JSON, so the error answer has to be JSON too.
    EXPECT_FALSE(json::parse(r.body).contains("latest_version"));
}

TEST_F(Releases, HeadAnnouncesTheSizeAndDigestWithoutABody) {
    // Pairs a path with a pointer to the expected bytes, so the packages are not copied.
    for (auto [path, bytes] :
         {std::pair{"/api/version/download/1.1.0", &full}, {"/api/version/patch/patch-1.0.0-to-1.1.0.zip", &patch}}) {
        auto r = service.request("HEAD", path);
        EXPECT_EQ(r.status, 200) << path;
        // The length is that of the package although no body follows, so a client can learn size
        // and digest before downloading.
        EXPECT_EQ(r.header("content-length"), std::to_string(bytes->size())) << path;
        EXPECT_EQ(r.header("repr-digest"), digest_header_of(*bytes)) << path;
        EXPECT_TRUE(r.body.empty());
    }
}

struct RangeCase {
    const char* label;
    std::optional<std::string> range;  // "{size}" stands for the package's size
    long status;
    // Not looked at when the expected status is 416, as there is no slice then.
    std::uint64_t first;                  // of the expected slice
    std::optional<std::uint64_t> length;  // absent: to the end
    // The default lets most cases below leave this field out.
    std::optional<std::string> if_range = std::nullopt;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

// Taking over the Releases fixture gives each case its own service and the same packages to cut
// slices from.
class Ranges : public Releases, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, AnswerExactlyTheAskedBytes) {
    const RangeCase& c = GetParam();
    const std::uint64_t size = full.size();
    velmora::http::Headers headers;
    if (c.range) {
        std::string value = *c.range;
        auto at = value.find("{size}");
        // The size is known only once the package is built, so the cases carry placeholders.
        // {size} is 6 characters and {size+9} is 8; neither is found inside the other, so the
        // order of the two replacements does not matter.
        if (at != std::string::npos) value.replace(at, 6, std::to_string(size));
        auto plus = value.find("{size+9}");
        if (plus != std::string::npos) value.replace(plus, 8, std::to_string(size + 9));
        headers.emplace_back("Range", value);
    }
    if (c.if_range) headers.emplace_back("If-Range", *c.if_range);
    auto r = service.request("GET", "/api/version/download/1.1.0", std::nullopt, headers);
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("repr-digest"), digest_header_of(full));  // of the whole package, whatever the range
    if (c.status == 416) {
        // A refused range still tells the real size, so a client can ask again; there are no
        // package bytes to compare, so the case ends here.
        EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size));
        return;
    }
    // An absent length means up to the end: from 123457 on that is size - 123457 bytes.
    std::uint64_t length = c.length.value_or(size - c.first);
    EXPECT_EQ(r.body.size(), length);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both packages on a mismatch.
    EXPECT_TRUE(r.body == full.substr(c.first, length)) << "the bytes differ";
    EXPECT_EQ(r.header("content-length"), std::to_string(length));
    // The last position is inclusive: 10 bytes from 10 on end at 10 + 10 - 1 = 19. An answer with
    // the whole package carries no Content-Range at all.
    if (c.status == 206)
        EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.first + length - 1) + "/" + std::to_string(size));
    else
        EXPECT_FALSE(r.header("content-range").has_value());
}

// The last byte is at size - 1, so a start at size is already out of reach and answers 416, while
// an end beyond it is cut back: 5 to size + 9 gives size - 5 bytes. Several ranges, an unknown
// unit or an If-Range that does not match make the service ignore the range and send everything
// with 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ranges,
    ::testing::Values(RangeCase{"no_range", std::nullopt, 200, 0, std::nullopt},
                      RangeCase{"open_from_zero", "bytes=0-", 206, 0, std::nullopt},
                      RangeCase{"open_from_the_middle", "bytes=123457-", 206, 123457, std::nullopt},
                      RangeCase{"closed", "bytes=10-19", 206, 10, 10},
                      RangeCase{"last_byte_past_the_end", "bytes=5-{size+9}", 206, 5, std::nullopt},
                      RangeCase{"start_at_the_end", "bytes={size}-", 416, 0, std::nullopt},
                      RangeCase{"start_past_the_end", "bytes={size+9}-", 416, 0, std::nullopt},
                      RangeCase{"several_ranges_send_all", "bytes=0-1,5-6", 200, 0, std::nullopt},
                      RangeCase{"other_unit_sends_all", "items=0-5", 200, 0, std::nullopt},
                      // The service names no validator, so no If-Range matches the file it has.
                      RangeCase{"if_range_of_another_tag_sends_all", "bytes=10-19", 200, 0, std::nullopt, "\"other\""},
                      RangeCase{"if_range_of_a_date_sends_all", "bytes=10-", 200, 0, std::nullopt,
                                "Wed, 21 Oct 2015 07:28:00 GMT"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Releases, ASuffixRangeAnswersTheLastBytes) {
    // With nothing before the dash, 100 is a count from the end and not a position.
    auto r = service.request("GET", "/api/version/download/1.1.0", std::nullopt, {{"Range", "bytes=-100"}});
    ASSERT_EQ(r.status, 206);
    // For a size of 1000 the slice would be bytes 900 to 999 of 1000.
    EXPECT_TRUE(r.body == full.substr(full.size() - 100));
    EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(full.size() - 100) + "-" +
                                             std::to_string(full.size() - 1) + "/" + std::to_string(full.size()));
}

TEST_F(Releases, APatchIsServedOnItsUrlWithItsDigest) {
    auto r = service.request("GET", "/api/version/patch/patch-1.0.0-to-1.1.0.zip");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == patch);
    EXPECT_EQ(r.header("repr-digest"), digest_header_of(patch));
    // Asked again with a range, since patches have a path of their own and resuming has to work
    // there too.
    r = service.request("GET", "/api/version/patch/patch-1.0.0-to-1.1.0.zip", std::nullopt, {{"Range", "bytes=7-"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == patch.substr(7));
}

TEST_F(Releases, ALauncherPackageIsServedOnItsOwnPath) {
    velmora::test::write_file(trees / "launcher" / "velmora-launcher", "#!/bin/sh\n");
    // Version and platform become part of the file's name, which is also the last part of the path
    // requested below.
    velmora::release::make_launcher_package(trees / "launcher", "1.0.1", "linux", service.releases_dir());
    const std::string launcher = read_file(service.releases_dir() / "velmora-launcher-1.0.1-linux.zip");
    const std::string path = "/api/launcher/velmora-launcher-1.0.1-linux.zip";
    auto r = service.request("GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == launcher);
    EXPECT_EQ(r.header("repr-digest"), digest_header_of(launcher));
    // Ranges work on this path as on the other two.
    r = service.request("GET", path, std::nullopt, {{"Range", "bytes=9-"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == launcher.substr(9));
    // Nothing else of the folder is served there, and the manifest is what it was.
    for (const char* other :
         {"/api/launcher/Velmora-1.1.0.zip", "/api/launcher/velmora-launcher-1.0.2-linux.zip",
          "/api/launcher/..%2FVelmora-1.1.0.zip", "/api/version/patch/velmora-launcher-1.0.1-linux.zip"})
        EXPECT_EQ(service.request("GET", other).status, 404) << other;
    // The package lies in the same folder, yet the manifest built from that folder does not
    // mention it.
    EXPECT_FALSE(json::parse(service.request("GET", "/api/version/check").body).contains("launcher"));
}

struct Trick {
    const char* name;
    // Sent as it stands: the percent escapes are part of the trick and are the service's to
    // decode.
    const char* target;
};

class Tricks : public Releases, public ::testing::WithParamInterface<Trick> {
protected:
    // Runs after the Releases constructor, so the folder and its real packages are already there.
    // The targets really exist; a 404 therefore means refused, not merely absent.
    void SetUp() override {
        // Things beside and outside the folder that a trick might reach.
        std::ofstream(service.releases_dir().parent_path() / "secret.txt") << "SECRET";
        std::ofstream(service.releases_dir() / "notes.txt") << "SECRET";
        // The link bears a name that passes as a package, so a check of the name alone would hand
        // out the file behind it. The next two do the same for patches and launcher packages.
        fs::create_symlink(service.releases_dir().parent_path() / "secret.txt",
                           service.releases_dir() / "Velmora-7.0.0.zip");
        fs::create_symlink(service.releases_dir().parent_path() / "secret.txt",
                           service.releases_dir() / "patch-1.0.0-to-7.0.0.zip");
        fs::create_symlink(service.releases_dir().parent_path() / "secret.txt",
                           service.releases_dir() / "velmora-launcher-7.0.0-linux.zip");
    }
};

TEST_P(Tricks, AreAnsweredNotFound) {
    for (const char* method : {"GET", "HEAD"}) {
        // The range is sent along so that a wrongly opened file would show as 206, and to see that
        // the refusal comes before any range is worked out.
        auto r = service.request(method, GetParam().target, std::nullopt, {{"Range", "bytes=0-"}});
        EXPECT_EQ(r.status, 404) << method << " " << GetParam().target;
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
        // A digest would give away something about a file even without its bytes, and for HEAD it
        // would be the visible trace.
        EXPECT_FALSE(r.header("repr-digest").has_value());
    }
}

// %2F is an encoded slash: it passes as one path segment and becomes a separator only after
// decoding. %00 decodes to a NUL, at which a C string would end, leaving the valid 1.1.0. The
// version 1.1 is only the beginning of a real one and must not match it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tricks,
    ::testing::Values(Trick{"download_unknown_version", "/api/version/download/9.9.9"},
                      Trick{"download_part_of_a_version", "/api/version/download/1.1"},
                      Trick{"download_package_name", "/api/version/download/Velmora-1.1.0.zip"},
                      Trick{"download_encoded_parent", "/api/version/download/..%2Fsecret.txt"},
                      Trick{"download_two_encoded_parents", "/api/version/download/..%2F..%2Fsecret.txt"},
                      Trick{"download_version_then_encoded_parents",
                            "/api/version/download/1.1.0%2F..%2F..%2Fsecret.txt"},
                      Trick{"download_nul_after_the_version", "/api/version/download/1.1.0%00"},
                      Trick{"download_blank_before_the_version", "/api/version/download/%201.1.0"},
                      Trick{"download_link_out_of_the_folder", "/api/version/download/7.0.0"},
                      Trick{"download_other_file", "/api/version/download/notes.txt"},
                      Trick{"launcher_link_out_of_the_folder", "/api/launcher/velmora-launcher-7.0.0-linux.zip"},
                      Trick{"launcher_other_file", "/api/launcher/notes.txt"},
                      Trick{"patch_other_file", "/api/version/patch/notes.txt"},
                      Trick{"patch_full_package", "/api/version/patch/Velmora-1.1.0.zip"},
                      Trick{"patch_encoded_parent", "/api/version/patch/..%2Fsecret.txt"},
                      Trick{"patch_link_out_of_the_folder", "/api/version/patch/patch-1.0.0-to-7.0.0.zip"},
                      Trick{"patch_encoded_trailing_slash", "/api/version/patch/patch-1.0.0-to-1.1.0.zip%2F"},
                      Trick{"patch_encoded_absolute_path", "/api/version/patch/%2Fetc%2Fpasswd"},
                      Trick{"file_beside_the_folder", "/secret.txt"},
                      Trick{"download_without_a_version", "/api/version/download/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Releases, ASignedDocumentIsServedByteForByteWithItsSignatures) {
    // The odd spacing, the line break and the trailing blanks are deliberate: parsing the text and
    // writing it out again would lose them, and signatures made over these bytes would no longer
    // fit.
    const std::string bytes = "{\"latest_version\": \"1.1.0\",\n \"serial\": 3}  \n";
    std::ofstream(service.releases_dir() / "release.signed.json")
        << json{{"signed", bytes},
                {"signatures", {{{"keyid", "00aa"}, {"sig", "c2ln"}}, {{"keyid", "11bb"}, {"sig", "YQ=="}}}}}
               .dump();
    auto r = service.request("GET", "/api/version/check");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    // Each signature becomes keyid=sig, joined by a comma and a blank in the order of the
    // document. The body has to stay the signed bytes alone, so they travel in a header.
    EXPECT_EQ(r.header("velmora-signatures"), "00aa=c2ln, 11bb=YQ==");
    // No timestamp file is in the folder yet, so the header is absent rather than empty.
    EXPECT_FALSE(r.header("velmora-timestamp"));
    // Its timestamp goes with it, the document as base64.
    std::ofstream(service.releases_dir() / "timestamp.signed.json") << json{
        {"signed", "{\"type\": \"velmora-timestamp\"}\n"},
        {"signatures", {{{"keyid", "22cc"}, {"sig", "dA=="}}}}}.dump();
    r = service.request("GET", "/api/version/check");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    // The document ends in a line break, which a header value cannot hold; base64 carries it
    // unchanged.
    EXPECT_EQ(r.header("velmora-timestamp"), "eyJ0eXBlIjogInZlbG1vcmEtdGltZXN0YW1wIn0K");
    // The timestamp has signatures of its own, written in the same form as the release's.
    EXPECT_EQ(r.header("velmora-timestamp-signatures"), "22cc=dA==");

    // Rotations in order of their version, not of their names.
    for (int v : {10, 2, 3}) {
        // By name, root-10 would come before root-2. The signed text is just the number, so the
        // answer shows the order directly.
        std::ofstream(service.releases_dir() / ("root-" + std::to_string(v) + ".json"))
            << json{{"signed", std::to_string(v)}, {"signatures", json::array()}}.dump();
    }
    // The leading zero makes this no rotation's name. Its content is not JSON either, so the
    // listing must skip the file and still answer 200 with three entries.
    std::ofstream(service.releases_dir() / "root-02.json") << "not one";
    auto roots = service.request("GET", "/api/version/root");
    ASSERT_EQ(roots.status, 200);
    json served = json::parse(roots.body).at("roots");
    ASSERT_EQ(served.size(), 3u);
    // Version 2 first and 10 last: a launcher holding version 1 can apply them in the order it
    // reads them.
    EXPECT_EQ(served[0].at("signed"), "2");
    EXPECT_EQ(served[2].at("signed"), "10");
    // And one at a time, as launchers walk the chain.
    auto one = service.request("GET", "/api/version/root/10");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(json::parse(one.body).at("signed"), "10");
    // 4 was never written; 02 has a file but is not the plain form of a number; 0 and 1x name no
    // version; the last is larger than 64 bits can hold and must not wrap around to some other
    // version.
    for (const char* absent : {"/api/version/root/4", "/api/version/root/02", "/api/version/root/0",
                               "/api/version/root/1x", "/api/version/root/99999999999999999999"})
        EXPECT_EQ(service.request("GET", absent).status, 404) << absent;

    // A document that cannot be read is an error, never a silent fall back to the unsigned manifest.
    std::ofstream(service.releases_dir() / "release.signed.json") << "{\"signed\": 1}";
    // Here `signed` is a number instead of text and the signatures are missing. The packages are
    // still in the folder, so a manifest could be built from them; answering with it would drop
    // the signatures unnoticed.
    EXPECT_EQ(service.request("GET", "/api/version/check").status, 500);
}

}  // namespace
