// Keys, signed release documents and root rotations of velmora-release, read
// back with the launcher's own verification.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"
#include "provisioning/trust/release_trust.h"
#include "test_env.h"
#include "test_files.h"
#include "tools/release/signing.h"

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::release::InputError;
using velmora::test::read_file;
using velmora::test::write_file;

namespace {

class Signing : public ::testing::Test {
protected:
    // The versions are chosen so that text order and number order disagree: as text 1.9.0 sorts
    // after 1.10.0, but 1.10.0 is the newest. One delta is smaller than its patch (1 byte against
    // 2) and the other larger (21 against 2), and notes.txt matches no package name.
    Signing() {
        a = velmora::release::generate_key_pair(dir / "keys", "a");
        b = velmora::release::generate_key_pair(dir / "keys", "b");
        write_file(releases / "Velmora-1.0.0.zip", "one");
        write_file(releases / "Velmora-1.10.0.zip", "one-ten");
        write_file(releases / "Velmora-1.9.0.zip", "one-nine");
        write_file(releases / "patch-1.9.0-to-1.10.0.zip", "p2");
        write_file(releases / "patch-1.0.0-to-1.9.0.zip", "p1");
        write_file(releases / "delta-1.9.0-to-1.10.0.vdelta", "d");
        write_file(releases / "delta-1.0.0-to-1.9.0.vdelta", "larger than its patch");
        write_file(releases / "notes.txt", "not a package");
    }
    // The file is read again on each call, so the result reflects the latest signing or cosigning.
    // Keep a copy of the bytes to compare states before and after a step.
    velmora::trust::SignedDocument document() const {
        return velmora::trust::parse_envelope(json::parse(read_file(releases / "release.signed.json")));
    }
    velmora::test::TempDir dir;
    // This is initialised from dir, so it must stay declared after it.
    fs::path releases = dir / "releases";
    velmora::release::KeyFiles a, b;
};

// The hash is taken through a scratch file with of_file, and the folder goes away when the helper
// returns.
std::string sha_hex(const std::string& bytes) {
    velmora::test::TempDir d;
    write_file(d / "f", bytes);
    return velmora::hex::encode(velmora::sha256::of_file(d / "f"));
}

TEST_F(Signing, KeyPairsArePrivateAndNeverOverwritten) {
    struct stat st {};
    ASSERT_EQ(::stat(a.private_key.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(a.key_id, velmora::trust::key_id(velmora::release::read_public_key(a.public_key)));
    EXPECT_EQ(velmora::release::read_signing_key(a.private_key).public_key,
              velmora::release::read_public_key(a.public_key));
    // The refused second call must also leave the existing private key byte for byte as it was,
    // since overwriting it would lose the only copy the test holds.
    const std::string before = read_file(a.private_key);
    EXPECT_THROW(velmora::release::generate_key_pair(dir / "keys", "a"), InputError);
    EXPECT_EQ(read_file(a.private_key), before);
    // The two key files are not interchangeable: the public half is refused where a signing key is
    // needed.
    EXPECT_THROW(velmora::release::read_signing_key(a.public_key), InputError);
}

TEST_F(Signing, TheDocumentSignsEveryPackageOfTheFolderAndKeepsTheManifestFields) {
    velmora::release::SignOptions options;
    options.keys = {a.private_key, b.private_key};
    auto result = velmora::release::sign_release(releases, options);
    EXPECT_EQ(result.serial, 1u);

    const auto doc = document();
    // With a threshold of 2, this root needs both holders, and the check below counts both
    // signatures made by the one sign_release call.
    const auto root = velmora::release::make_root({a.public_key, b.public_key}, 2);
    EXPECT_EQ(velmora::trust::valid_signers(root, doc), 2u);
    const auto release = velmora::trust::parse_release(doc.bytes, std::chrono::system_clock::now());
    EXPECT_EQ(release.expires, result.expires);
    const json& m = release.manifest;
    EXPECT_EQ(m.at("latest_version"), "1.10.0");
    EXPECT_EQ(m.at("version"), "1.10.0");
    EXPECT_EQ(*release.full_version, "1.10.0");
    EXPECT_EQ(release.full->file, "Velmora-1.10.0.zip");
    // The content "one-ten" is 7 bytes long, and its hash is checked the same way, so size and
    // digest both belong to the 1.10.0 package.
    EXPECT_EQ(release.full->size, 7u);
    EXPECT_EQ(velmora::hex::encode(release.full->sha256), sha_hex("one-ten"));
    ASSERT_EQ(m.at("patches").size(), 2u);
    // Index 0 holds the patch from 1.0.0 to 1.9.0, and index 1 the one that leads to the latest
    // version.
    const json& p = m["patches"][1];
    EXPECT_EQ(p.at("from_version"), "1.9.0");
    EXPECT_EQ(p.at("to_version"), "1.10.0");
    EXPECT_EQ(p.at("url"), "/api/version/patch/patch-1.9.0-to-1.10.0.zip");
    EXPECT_EQ(p.at("size"), 2);
    EXPECT_EQ(velmora::trust::signed_file(p).sha256, velmora::hex::decode(sha_hex("p2")));
    // A delta is signed with its patch, and only where the service would offer it.
    EXPECT_EQ(
        p.at("delta"),
        (json{{"url", "/api/version/patch/delta-1.9.0-to-1.10.0.vdelta"}, {"size", 1}, {"sha256", sha_hex("d")}}));
    // This delta has 21 bytes and its patch 2, so offering it would save nothing and the entry is
    // left out.
    EXPECT_FALSE(m["patches"][0].contains("delta"));
    // No launcher package, no launcher record: the document is what it was before there were any.
    EXPECT_FALSE(m.contains("launcher"));

    // A second holder signs in turn, over the same bytes; signing twice adds nothing.
    options.keys = {a.private_key};
    // Signing again writes a new document with serial 2 and only the first holder's signature; the
    // earlier second signature does not carry over.
    velmora::release::sign_release(releases, options);
    const std::string bytes = document().bytes;
    EXPECT_EQ(velmora::trust::valid_signers(root, document()), 1u);
    // The first key has signed already, so passing it again adds nothing and the total is 2, not
    // 3. The bytes must not change, because the existing signature covers exactly those bytes.
    EXPECT_EQ(velmora::release::cosign_release(releases, {b.private_key, a.private_key}), 2u);
    EXPECT_EQ(document().bytes, bytes);
    EXPECT_EQ(velmora::trust::valid_signers(root, document()), 2u);
    EXPECT_EQ(velmora::release::cosign_release(releases, {b.private_key}), 2u);

    // Serials only grow.
    EXPECT_EQ(velmora::release::sign_release(releases, options).serial, 3u);
    // An explicit serial must be greater than the current one; repeating 3 is refused, while a
    // jump to 40 is accepted.
    options.serial = 3;
    EXPECT_THROW(velmora::release::sign_release(releases, options), InputError);
    options.serial = 40;
    EXPECT_EQ(velmora::release::sign_release(releases, options).serial, 40u);
    EXPECT_EQ(velmora::trust::parse_release(document().bytes, std::chrono::system_clock::now()).serial, 40u);
}

TEST_F(Signing, TheNewestLauncherOfEachPlatformIsSigned) {
    write_file(releases / "velmora-launcher-1.0.1-win64.zip", "w101");
    write_file(releases / "velmora-launcher-1.0.10-win64.zip", "w1010");
    // By number 1.0.10 is newer than 1.0.9, although it sorts before it as text. The mac package
    // names an unsupported platform and must be skipped without failing the signing.
    write_file(releases / "velmora-launcher-1.0.9-win64.zip", "w109");
    write_file(releases / "velmora-launcher-1.0.2-linux.zip", "l102");
    write_file(releases / "velmora-launcher-1.0.3-mac.zip", "no such platform");
    velmora::release::SignOptions options;
    options.keys = {a.private_key};
    velmora::release::sign_release(releases, options);
    const json m = velmora::trust::parse_release(document().bytes, std::chrono::system_clock::now()).manifest;
    ASSERT_TRUE(m.contains("launcher"));
    // The linux entry comes before win64, and each platform has one entry. The outer parentheses
    // keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(m["launcher"], (json::array({json{{"version", "1.0.2"},
                                                {"platform", "linux"},
                                                {"url", "/api/launcher/velmora-launcher-1.0.2-linux.zip"},
                                                {"file", "velmora-launcher-1.0.2-linux.zip"},
                                                {"size", 4},
                                                {"sha256", sha_hex("l102")}},
                                           json{{"version", "1.0.10"},
                                                {"platform", "win64"},
                                                {"url", "/api/launcher/velmora-launcher-1.0.10-win64.zip"},
                                                {"file", "velmora-launcher-1.0.10-win64.zip"},
                                                {"size", 5},
                                                {"sha256", sha_hex("w1010")}}})));
}

TEST_F(Signing, AnySerialUpToTheHighestIsSignedAndARotationStartsThemAfresh) {
    velmora::release::SignOptions options;
    options.keys = {a.private_key};
    options.serial = UINT64_MAX;
    auto result = velmora::release::sign_release(releases, options);
    EXPECT_EQ(result.serial, UINT64_MAX);
    EXPECT_EQ(result.root_version, 1u);
    // With no explicit serial the next one is the current plus one, which does not fit in 64 bits
    // after UINT64_MAX. It must fail rather than wrap to 0.
    options.serial.reset();
    try {
        velmora::release::sign_release(releases, options);
        ADD_FAILURE() << "a serial grew past 2^64 - 1";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("rotate the root"), std::string::npos) << e.what();
    }

    // After a rotation the document names the new root version, and its serials start again.
    write_file(dir / "root.json", velmora::trust::root_text(velmora::release::make_root({a.public_key}, 1)));
    // The rotation carries signatures from both the outgoing key and the incoming one. It is
    // stored in the releases folder, and the next sign_release, given only that folder and a key,
    // picks up root version 2 from there.
    velmora::release::rotate_root(releases, dir / "root.json", {b.public_key}, 1, {a.private_key, b.private_key},
                                  dir / "root-2.json");
    options.keys = {b.private_key};
    result = velmora::release::sign_release(releases, options);
    EXPECT_EQ(result.root_version, 2u);
    EXPECT_EQ(result.serial, 1u);
    const auto release = velmora::trust::parse_release(document().bytes, std::chrono::system_clock::now());
    EXPECT_EQ(release.root_version, 2u);
    EXPECT_EQ(release.serial, 1u);
    // Serial 1 was accepted just above because the root version had changed. Under the same root
    // the strict growth rule applies again, so 1 is refused and the next automatic serial is 2.
    options.serial = 1;
    EXPECT_THROW(velmora::release::sign_release(releases, options), InputError);
    options.serial.reset();
    EXPECT_EQ(velmora::release::sign_release(releases, options).serial, 2u);
}

TEST_F(Signing, TheTimestampNamesTheCurrentDocumentAndRotationsKeepItsRoleUnlessTold) {
    EXPECT_THROW(velmora::release::timestamp_release(releases, {b.private_key}), InputError);  // nothing signed yet
    velmora::release::SignOptions options;
    options.keys = {a.private_key};
    velmora::release::sign_release(releases, options);
    // The last argument is the lifetime in hours. The timestamp is signed by the second key, while
    // the release document was signed by the first.
    const auto result = velmora::release::timestamp_release(releases, {b.private_key}, 6);
    EXPECT_EQ(result.file, releases / "timestamp.signed.json");
    const auto stamp = velmora::trust::parse_envelope(json::parse(read_file(result.file)));
    EXPECT_EQ(velmora::trust::valid_signers({velmora::release::read_public_key(b.public_key)}, stamp), 1u);
    const auto parsed = velmora::trust::parse_timestamp(stamp.bytes);
    // The timestamp refers to the document by the hash of its signed bytes, so signing a new
    // document leaves an older timestamp pointing at the previous one.
    EXPECT_EQ(parsed.release_sha256, velmora::sha256::of(document().bytes));
    EXPECT_EQ(parsed.expires, result.expires);
    const auto left =
        velmora::trust::parse_utc_time(parsed.expires) - velmora::trust::to_utc_time(std::chrono::system_clock::now());
    // The range allows for rounding and for the time passed since signing: just under 6 hours
    // should be left, and never more than 6.
    EXPECT_GT(left, std::chrono::hours(5));
    EXPECT_LE(left, std::chrono::hours(6));
    // 2^62 hours is about 1.7e22 seconds, beyond what a 64-bit count of seconds can hold, so the
    // lifetime is refused instead of overflowing.
    EXPECT_THROW(velmora::release::timestamp_release(releases, {b.private_key}, 1ull << 62), InputError);

    // A timestamp key is never a release key as well.
    EXPECT_THROW(velmora::release::make_root({a.public_key}, 1, {{a.public_key}}), InputError);
    write_file(dir / "root.json",
               velmora::trust::root_text(velmora::release::make_root({a.public_key}, 1, {{b.public_key}})));
    // No timestamp argument is passed, so the new root takes over the role from the old one.
    // Release key a stays the same, so its one signature serves as both old and new holder.
    auto kept = velmora::release::rotate_root(releases, dir / "root.json", {a.public_key}, 1, {a.private_key},
                                              dir / "root-2.json");
    EXPECT_EQ(kept.root.timestamp_keys, velmora::trust::parse_root(read_file(dir / "root.json")).timestamp_keys);
    // This rotation starts from the root written by the previous one. An explicitly empty
    // TimestampKeys means remove the role, which differs from leaving the argument out.
    auto dropped = velmora::release::rotate_root(releases, dir / "root-2.json", {a.public_key}, 1, {a.private_key},
                                                 dir / "root-3.json", velmora::release::TimestampKeys{});
    EXPECT_TRUE(dropped.root.timestamp_keys.empty());
    EXPECT_EQ(velmora::trust::parse_root(read_file(dir / "root-3.json")).timestamp_threshold, 0u);
}

TEST_F(Signing, ARotationIsWrittenOnlyWhenItWouldBeAccepted) {
    write_file(dir / "root.json", velmora::trust::root_text(velmora::release::make_root({a.public_key}, 1)));
    const fs::path next = dir / "root-next.json";
    // Only the incoming key signs here, so the current root has not approved the change. Neither
    // the signed rotation nor the plain next root may be left behind.
    EXPECT_THROW(velmora::release::rotate_root(releases, dir / "root.json", {b.public_key}, 1, {b.private_key}, next),
                 InputError);
    EXPECT_FALSE(fs::exists(releases / "root-2.json"));
    EXPECT_FALSE(fs::exists(next));

    auto rotated = velmora::release::rotate_root(releases, dir / "root.json", {b.public_key}, 1,
                                                 {a.private_key, b.private_key}, next);
    EXPECT_EQ(rotated.file, releases / "root-2.json");
    const auto current = velmora::trust::parse_root(read_file(dir / "root.json"));
    // The rotation is checked against the root it replaces, as a holder of version 1 would do, and
    // must yield version 2.
    const auto root =
        velmora::trust::verify_rotation(current, velmora::trust::parse_envelope(json::parse(read_file(rotated.file))));
    EXPECT_EQ(root.version, 2u);
    // The file in the releases folder is a signed envelope, while this one holds the plain root
    // text; both must carry the same keys.
    EXPECT_EQ(velmora::trust::parse_root(read_file(next)).keys, root.keys);
}

}  // namespace
