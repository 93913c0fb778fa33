// Release trust on its own: thresholds, the kept serial, rotation chains, and
// the formats of roots, headers and times.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "core/text/hex.h"
#include "provisioning/trust/release_trust.h"
#include "test_env.h"
#include "test_files.h"
#include "trust_keys.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test::root_of;
using velmora::test::rotation_to;
using velmora::test::signed_by;
using velmora::trust::ReleaseTrust;
using velmora::trust::SignedDocument;
using velmora::trust::TrustError;

namespace {

// Far enough ahead that expiry plays no part unless a test asks for it.
const char* const kFuture = "2099-01-01T00:00:00Z";

// Returns the serialized text and not a JSON value, because signatures cover exact bytes:
// serializing again in another form would break them.
std::string release_bytes(std::uint64_t serial, const std::string& expires = kFuture, std::uint64_t root_version = 1) {
    return nlohmann::json{{"type", "velmora-release"},
                          {"root_version", root_version},
                          {"serial", serial},
                          {"expires", expires},
                          {"latest_version", "1.1.0"}}
        .dump();
}

class Trust : public ::testing::Test {
protected:
    velmora::test::TempDir dir;
    // The fixture does not create the user folder itself, so the first accepted document has to be
    // stored without relying on it.
    fs::path state = dir / "user" / "release_trust.json";
};

// The root trusts keys 0, 1 and 2 and asks for two of them; key 3 stands for a stranger. What
// counts is the number of different trusted keys with a valid signature, so key 1 signing twice
// counts once, and the order of signatures does not matter.
TEST_F(Trust, AThresholdOfDistinctTrustedKeysMustSign) {
    const auto root = root_of({0, 1, 2}, 2);
    const std::string bytes = release_bytes(1);
    SignedDocument mislabelled = signed_by(bytes, {0, 3});
    // The second signature was made by key 3 but now names key 1. Counting ids without verifying
    // each signature against the named key would reach two here.
    mislabelled.signatures[1].key_id = velmora::trust::key_id(velmora::test::test_key(1).public_key);
    SignedDocument changed = signed_by(bytes, {0, 1});
    // Flips one bit after signing, so both signatures belong to other bytes than the document now
    // holds.
    changed.bytes[changed.bytes.size() / 2] ^= 1;
    struct Case {
        const char* name;
        SignedDocument document;
        bool accepted;
    } cases[] = {
        {"two of three", signed_by(bytes, {0, 1}), true},
        {"all three", signed_by(bytes, {2, 0, 1}), true},
        {"one short", signed_by(bytes, {1}), false},
        {"one key twice", signed_by(bytes, {1, 1}), false},
        {"an unknown key as the second", signed_by(bytes, {0, 3}), false},
        {"a foreign signature under a trusted key's id", mislabelled, false},
        {"a byte changed after signing", changed, false},
        {"no signatures", SignedDocument{bytes, {}}, false},
    };
    for (const auto& c : cases) {
        // Each case has a state file of its own, so a serial kept by one has no bearing on the
        // next.
        ReleaseTrust trust(root, dir / c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(trust.accept(c.document, nullptr)) << c.name;
        } else {
            EXPECT_THROW(trust.accept(c.document, nullptr), TrustError) << c.name;
        }
    }
}

TEST_F(Trust, TheHighestSerialIsKeptInAPrivateFileAndOnlyRaisedByAcceptedDocuments) {
    const auto root = root_of({0}, 1);
    // The object is gone after this statement, so what the checks below find must have been
    // written to the file during accept.
    ReleaseTrust(root, state).accept(signed_by(release_bytes(5), {0}), nullptr);
#ifndef _WIN32
    // Permission bits are POSIX; on Windows the file takes its folder's ACL.
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The mask removes the file type bits, leaving owner read and write as the only permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    ReleaseTrust later(root, state);  // a later run reads what the earlier one kept
    // The floor is inclusive: with 5 kept, 4 is refused, while 5 may be accepted again, as happens
    // when the same release is checked twice.
    EXPECT_THROW(later.accept(signed_by(release_bytes(4), {0}), nullptr), TrustError);
    EXPECT_NO_THROW(later.accept(signed_by(release_bytes(5), {0}), nullptr));
    // Serial 9 fails on its expiry and serial 8 on its signer. Had either been recorded, the floor
    // would have risen above 6 and the valid document below would be refused.
    EXPECT_THROW(later.accept(signed_by(release_bytes(9, "2020-01-01T00:00:00Z"), {0}), nullptr), TrustError);
    EXPECT_THROW(later.accept(signed_by(release_bytes(8), {1}), nullptr), TrustError);
    EXPECT_EQ(later.highest_serial(), 5u);
    EXPECT_EQ(later.accept(signed_by(release_bytes(6), {0}), nullptr).serial, 6u);
    // A new object reads the file again, which shows that the raised serial was stored and not
    // just held in memory.
    EXPECT_EQ(ReleaseTrust(root, state).highest_serial(), 6u);
}

// The service's rotations by the version they lead to, and the versions asked for.
struct Served {
    // Keyed by the version a rotation leads to, so entry 2 takes root 1 to root 2.
    std::map<std::uint64_t, SignedDocument> rotations;
    std::vector<std::uint64_t> asked;
    // The returned function refers to this object, which must outlive it, and sees rotations added
    // later. Each request is recorded before the lookup, so a version the service lacks shows up
    // in asked as well; the empty answer for it is what ends a walk.
    ReleaseTrust::FetchRoot fetch() {
        return [this](std::uint64_t version) -> std::optional<SignedDocument> {
            asked.push_back(version);
            auto it = rotations.find(version);
            if (it == rotations.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Follows one state file through a chain of roots. Each step uses a new ReleaseTrust, so what
// carries over from step to step does so through the file.
TEST_F(Trust, TheChainIsWalkedBeforeAnyDocumentIsJudgedAndTheNewestRootIsKept) {
    const auto v1 = root_of({0}, 1);
    Served service;
    // Each rotation is signed by the keys it replaces and by those it introduces: root 2 by key 0
    // and by 1 and 2, root 3 by 1 and 2 and by key 3.
    service.rotations = {{2, rotation_to(root_of({1, 2}, 2, 2), {0, 1, 2})},
                         {3, rotation_to(root_of({3}, 1, 3), {1, 2, 3})}};
    // Key 0 suffices for root 1, but the service offers the rotations that revoke it.
    EXPECT_THROW(ReleaseTrust(v1, state).accept(signed_by(release_bytes(1), {0}), service.fetch()), TrustError);
    // The walk starts one above the built-in version 1 and stops at 4, which the service does not
    // have.
    EXPECT_EQ(service.asked, (std::vector<std::uint64_t>{2, 3, 4}));
    // The document was refused, yet the rotations verified on the way are kept; the refusal
    // concerns the document alone.
    EXPECT_EQ(ReleaseTrust(v1, state).current_root().version, 3u);
    // Kept: without the service, key 0 is still refused and key 3 accepted.
    EXPECT_THROW(ReleaseTrust(v1, state).accept(signed_by(release_bytes(2, kFuture, 3), {0}), nullptr), TrustError);
    EXPECT_EQ(ReleaseTrust(v1, state).accept(signed_by(release_bytes(2, kFuture, 3), {3}), nullptr).serial, 2u);

    // A rotation that fails its checks ends the walk with its reason; the last verified root stays.
    service.asked.clear();
    // Signed by the new key only. Key 3, which root 3 requires, is missing, so the step from 3 to
    // 4 fails.
    service.rotations[4] = rotation_to(root_of({4}, 1, 4), {4});
    try {
        ReleaseTrust(v1, state).accept(signed_by(release_bytes(3, kFuture, 4), {4}), service.fetch());
        ADD_FAILURE() << "accepted a document of a root that was never verified";
    } catch (const TrustError& e) {
        // The document is judged by root 3, where key 4 counts for nothing, hence the first 0 / 1.
        // The second part tells why the walk stopped, without which the missing signature would be
        // hard to explain.
        EXPECT_EQ(std::string(e.what()), "版本信息签名不足: 0 / 1；根密钥轮换 4 的旧密钥签名不足: 0 / 1");
    }
    // Only version 4 is requested, since the kept root 3 spares the earlier steps.
    EXPECT_EQ(service.asked, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(ReleaseTrust(v1, state).current_root().version, 3u);
    // The service still offers the bad rotation 4, but a document that root 3 can vouch for is
    // accepted all the same.
    EXPECT_EQ(ReleaseTrust(v1, state).accept(signed_by(release_bytes(3, kFuture, 3), {3}), service.fetch()).serial, 3u);

    // A damaged state file starts again from the built-in root, and the walk brings the keys back.
    velmora::test::write_file(state, R"({"root": "{", "floor": {"root_version": 3, "serial": 3}})");
    EXPECT_EQ(ReleaseTrust(v1, state).current_root().version, 1u);
    // Key 0 would satisfy the built-in root again, so this refusal depends on the walk to root 3
    // coming before the judgement.
    EXPECT_THROW(ReleaseTrust(v1, state).accept(signed_by(release_bytes(4), {0}), service.fetch()), TrustError);
    EXPECT_EQ(ReleaseTrust(v1, state).current_root().version, 3u);
    // A built-in root newer than the kept one is the one that counts.
    EXPECT_EQ(ReleaseTrust(root_of({5}, 1, 7), state).current_root().version, 7u);
}

// Checks that the state file does not grow with the number of rotations and that a long chain is
// covered over several runs.
TEST_F(Trust, TheStateFileStaysSmallForAnyChain) {
    // 3000 rotations kept whole would pass the file's 1 MiB read limit.
    Served service;
    // One key throughout, so a single signature by key 0 meets both the old and the new threshold
    // of every rotation.
    for (std::uint64_t v = 2; v <= 3001; ++v) service.rotations[v] = rotation_to(root_of({0}, 1, v), {0});
    ReleaseTrust trust(root_of({0}, 1), state);
    std::uint64_t serial = 0;
    for (int run = 0; run < 3; ++run) {
        ++serial;
        // The document has to name the root this run gets to. The loop reaches version 3001 in
        // three runs only if kMaxRotationSteps is at least 1000; a smaller value would need more
        // runs.
        const std::uint64_t reached = std::min<std::uint64_t>(3001, 1 + (run + 1) * velmora::trust::kMaxRotationSteps);
        trust.accept(signed_by(release_bytes(serial, kFuture, reached), {0}), service.fetch());
        EXPECT_LT(fs::file_size(state), 1024u);
    }
    EXPECT_EQ(trust.current_root().version, 3001u);  // each check goes at most kMaxRotationSteps further
    EXPECT_EQ(trust.floor().root_version, 3001u);
    EXPECT_EQ(trust.highest_serial(), 3u);
}

// The floor is compared by root version first and by serial second, so (2, 1) ranks above (1,
// UINT64_MAX). Without that, a serial driven to its maximum under an old root would block later
// releases for good.
TEST_F(Trust, TheFloorIsARootVersionAndASerialSoThatARotationStartsANewOne) {
    // Root 2 keeps the one key: only the documents' root versions tell them apart.
    const auto v1 = root_of({0}, 1);
    Served service;
    // Builds a new ReleaseTrust for each call, so the floor passes from one call to the next
    // through the state file, and turns a refusal into false.
    const auto accepts = [&](std::uint64_t serial, std::optional<std::uint64_t> root_version) {
        auto value = nlohmann::json::parse(release_bytes(serial));
        if (root_version) value["root_version"] = *root_version;
        try {
            ReleaseTrust(v1, state).accept(signed_by(value.dump(), {0}), service.fetch());
            return true;
        } catch (const TrustError&) {
            return false;
        }
    };
    EXPECT_TRUE(accepts(UINT64_MAX, std::nullopt));  // fast-forwarded under root 1, whose documents need no field
    // Same root version as the floor, so the serial decides, and 5 is below the maximum.
    EXPECT_FALSE(accepts(5, 1));
    EXPECT_FALSE(accepts(1, 2));  // signed for a root this launcher cannot verify yet
    service.rotations[2] = rotation_to(root_of({0}, 1, 2), {0});
    EXPECT_TRUE(accepts(1, 2));  // the rotation starts a new floor
    EXPECT_EQ(ReleaseTrust(v1, state).floor().root_version, 2u);
    EXPECT_FALSE(accepts(UINT64_MAX, 1));  // the old root's documents, however high, are older now
    EXPECT_FALSE(accepts(UINT64_MAX, std::nullopt));
    EXPECT_TRUE(accepts(1, 2));  // the same again
    EXPECT_TRUE(accepts(2, 2));
    EXPECT_FALSE(accepts(1, 2));
    // Serial 3 is above the kept 2, but root version 0 is below 2, and that is compared first.
    EXPECT_FALSE(accepts(3, 0));
}

// The earlier form holds a bare serial and the list of rotations instead of a root and a floor.
// Reading it must give the same protection, or an update of the launcher would let old documents
// and revoked keys back in.
TEST_F(Trust, AStateFileOfTheEarlierFormKeepsItsRootAndSerial) {
    const auto v1 = root_of({0}, 1);
    const auto rotation = rotation_to(root_of({1}, 1, 2), {0, 1});
    velmora::test::write_file(
        state, nlohmann::json{{"serial", 7}, {"rotations", {velmora::trust::envelope(rotation)}}}.dump());
    // Version 2 results from applying the stored rotation to the built-in root 1.
    EXPECT_EQ(ReleaseTrust(v1, state).current_root().version, 2u);
    EXPECT_EQ(ReleaseTrust(v1, state).highest_serial(), 7u);
    // Key 1 is the right signer under root 2, so the kept serial 7 is what refuses serial 6.
    EXPECT_THROW(ReleaseTrust(v1, state).accept(signed_by(release_bytes(6), {1}), nullptr), TrustError);
    EXPECT_EQ(ReleaseTrust(v1, state).accept(signed_by(release_bytes(8), {1}), nullptr).serial, 8u);
    const auto kept = nlohmann::json::parse(velmora::test::read_file(state));
    // Accepting a document rewrites the file in the current form, with the text of the newest root
    // in place of the rotations that led to it.
    EXPECT_FALSE(kept.contains("rotations"));
    EXPECT_EQ(velmora::trust::parse_root(kept.at("root").get<std::string>()).version, 2u);
}

TEST_F(Trust, WithATimestampRoleOnlyADocumentWithAFreshTimestampOfItIsAccepted) {
    using velmora::test::timestamp_of;
    using velmora::test::with_timestamp;
    // Two release keys that must both sign, and a timestamp role where either key 5 or key 6 is
    // enough.
    const auto root = with_timestamp(root_of({0, 1}, 2), {5, 6}, 1);
    // Taken once and handed to accept, so that the case expired by one second does not depend on
    // how long the test runs.
    const auto now = std::chrono::system_clock::now();
    const std::string soon = velmora::trust::format_utc_time(velmora::trust::to_utc_time(now) + 1h);
    const std::string past = velmora::trust::format_utc_time(velmora::trust::to_utc_time(now) - 1s);
    // Properly signed and shared by all cases, so a refusal can come only from the timestamp.
    const SignedDocument document = signed_by(release_bytes(1), {0, 1});
    struct Case {
        const char* name;
        std::optional<SignedDocument> timestamp;
        // Compared as a prefix, so the message may go on with details after it.
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"fresh", timestamp_of(document.bytes, soon, {6}), nullptr},
        {"none", std::nullopt, "版本信息没有时间戳签名"},
        {"expired a second ago", timestamp_of(document.bytes, past, {5}), "时间戳已过期"},
        {"of another document", timestamp_of(release_bytes(2), soon, {5}), "时间戳不是当前版本信息的"},
        {"signed by release keys", timestamp_of(document.bytes, soon, {0, 1}), "时间戳签名不足: 0 / 1"},
        {"no timestamp document", signed_by(release_bytes(1), {5}), "时间戳的类型不是 velmora-timestamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate file for each case, so the check that nothing was written looks at this case
        // alone.
        const fs::path file = dir / c.name / "state.json";
        try {
            ReleaseTrust(root, file).accept(document, c.timestamp, nullptr, now);
            // Reached only when accept did not throw, so a case that names a refusal fails here.
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const TrustError& e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
            EXPECT_FALSE(fs::exists(file));  // nothing is learnt from a refused document
        }
    }

    // A root without a timestamp role takes the document as before, whatever comes with it.
    EXPECT_NO_THROW(ReleaseTrust(root_of({0, 1}, 2), dir / "plain").accept(document, nullptr, now));
    // Even an expired timestamp does no harm under a root without the role. The same state file
    // and serial are used twice, which the inclusive floor allows.
    EXPECT_NO_THROW(ReleaseTrust(root_of({0, 1}, 2), dir / "plain")
                        .accept(document, timestamp_of(document.bytes, past, {5}), nullptr, now));
    // A rotation that adds the role asks for a timestamp from then on.
    Served service;
    // Root 2 keeps both release keys and adds only the role, so the signatures of keys 0 and 1
    // meet the old and the new threshold at once.
    service.rotations[2] = rotation_to(with_timestamp(root_of({0, 1}, 2, 2), {5}, 1), {0, 1});
    EXPECT_THROW(ReleaseTrust(root_of({0, 1}, 2), dir / "rotated").accept(document, service.fetch(), now), TrustError);
}

// Calls verify_rotation directly, without state or service. Old and new roots share no key and
// each needs both of its own, so one missing signature on either side is enough to refuse. The
// version must be exactly one higher: leading to 3 or to 1 fails even with all four signatures.
TEST_F(Trust, ARotationNeedsThresholdsOfTheOldAndTheNewKeys) {
    const auto v1 = root_of({0, 1}, 2);
    const auto v2 = root_of({2, 3}, 2, 2);
    struct Case {
        const char* name;
        SignedDocument rotation;
        bool accepted;
    } cases[] = {
        {"both thresholds", rotation_to(v2, {0, 1, 2, 3}), true},
        {"new keys only", rotation_to(v2, {2, 3}), false},
        {"one old key short", rotation_to(v2, {0, 2, 3}), false},
        {"one new key short", rotation_to(v2, {0, 1, 2}), false},
        {"a version skipped", rotation_to(root_of({2, 3}, 2, 3), {0, 1, 2, 3}), false},
        {"the same version again", rotation_to(root_of({2, 3}, 2, 1), {0, 1, 2, 3}), false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_EQ(velmora::trust::verify_rotation(v1, c.rotation).version, 2u) << c.name;
        } else {
            EXPECT_THROW(velmora::trust::verify_rotation(v1, c.rotation), TrustError) << c.name;
        }
    }
}

TEST_F(Trust, StateThatCannotBeReadStartsAfresh) {
    velmora::test::write_file(state, "{not json");
    ReleaseTrust trust(root_of({0}, 1), state);
    // Unreadable state counts as no state: the serial starts at 0 instead of the launcher failing,
    // and the next accepted document replaces the damaged file.
    EXPECT_EQ(trust.highest_serial(), 0u);
    EXPECT_NO_THROW(trust.accept(signed_by(release_bytes(1), {0}), nullptr));
    EXPECT_EQ(ReleaseTrust(root_of({0}, 1), state).highest_serial(), 1u);
}

// Loads the root in each arrangement in turn. A built-in text takes precedence over
// release_root.json, and without either there is no configured root.
TEST_F(Trust, TheLauncherRootIsTheBuiltInOneElseTheFileBesideItAndABadOneTrustsNothing) {
    const std::string built_in = velmora::trust::root_text(root_of({0}, 1));
    const std::string beside = velmora::trust::root_text(root_of({1}, 1));
    const fs::path launcher = dir / "launcher";
    fs::create_directories(launcher);
    // Returns 99 when no root is configured, so that a missing root cannot pass for one with no
    // keys.
    auto keys = [] { return velmora::trust::configured_root() ? velmora::trust::configured_root()->keys.size() : 99; };

    velmora::trust::load_launcher_root(nullptr, launcher);
    EXPECT_FALSE(velmora::trust::configured_root());
    velmora::test::write_file(launcher / "release_root.json", beside);
    velmora::trust::load_launcher_root(nullptr, launcher);
    EXPECT_EQ(velmora::trust::configured_root()->keys, root_of({1}, 1).keys);
    // The file with key 1 is still in place, so finding key 0 shows that the built-in root won.
    velmora::trust::load_launcher_root(built_in.c_str(), launcher);
    EXPECT_EQ(velmora::trust::configured_root()->keys, root_of({0}, 1).keys);

    // Half of the text is no longer valid JSON.
    velmora::test::write_file(launcher / "release_root.json", beside.substr(0, beside.size() / 2));
    velmora::trust::load_launcher_root(nullptr, launcher);
    // A damaged file gives a root with no keys instead of no root at all. The difference matters:
    // with an empty root every document is refused, while an absent one would look like a launcher
    // without release trust.
    ASSERT_TRUE(velmora::trust::configured_root());
    EXPECT_EQ(keys(), 0u);
    EXPECT_THROW(
        ReleaseTrust(*velmora::trust::configured_root(), state).accept(signed_by(release_bytes(1), {0, 1}), nullptr),
        TrustError);
    // The configured root belongs to the whole process, so it is cleared for the tests that
    // follow.
    velmora::trust::set_configured_root(std::nullopt);
}

TEST(TrustFormats, RootsThatCannotBeUsedAreRefused) {
    const std::string key = velmora::hex::encode(velmora::test::test_key(0).public_key);
    const std::string other = velmora::hex::encode(velmora::test::test_key(1).public_key);
    // Assembles the JSON by hand so that invalid values can be written. The keys argument is
    // inserted as it stands and brings its own quotes and commas.
    auto root = [](const std::string& type, int version, int threshold, const std::string& keys) {
        return "{\"type\": \"" + type + "\", \"version\": " + std::to_string(version) +
               ", \"threshold\": " + std::to_string(threshold) + ", \"keys\": [" + keys + "]}";
    };
    // Shows that the helper can produce a valid root, so each refusal below comes from the value
    // that was changed.
    EXPECT_EQ(velmora::trust::parse_root(root("velmora-root", 1, 2, "\"" + key + "\", \"" + other + "\"")).keys.size(),
              2u);
    for (const std::string& text : {
             root("velmora-release", 1, 1, "\"" + key + "\""),                // another kind of document
             root("velmora-root", 1, 0, "\"" + key + "\""),                   // nobody needs to sign
             root("velmora-root", 1, 2, "\"" + key + "\""),                   // more signers than keys
             root("velmora-root", 1, 2, "\"" + key + "\", \"" + key + "\""),  // one key counted twice
             root("velmora-root", 0, 1, "\"" + key + "\""),
             root("velmora-root", 1, 1, ""),
             root("velmora-root", 1, 1, "\"" + key.substr(2) + "\""),  // 31 bytes
             root("velmora-root", 1, 1, "\"" + key.substr(0, 62) + "zz\""),
             root("velmora-root", -1, 1, "\"" + key + "\""),
             std::string("[]"),
         })
        EXPECT_THROW(velmora::trust::parse_root(text), TrustError) << text;

    // The timestamp role: keys of its own, none of them a release key.
    auto with_role = [&](const std::string& role) {
        std::string text = root("velmora-root", 1, 1, "\"" + key + "\"");
        return text.insert(text.size() - 1, ", \"timestamp\": " + role);
    };
    const auto stamped = velmora::trust::parse_root(with_role(R"({"threshold": 1, "keys": [")" + other + "\"]}"));
    // The JSON spells keys in hex, while the parsed root holds the raw bytes, so they compare
    // directly with public_key.
    EXPECT_EQ(stamped.timestamp_keys, std::vector<std::string>{velmora::test::test_key(1).public_key});
    EXPECT_EQ(stamped.timestamp_threshold, 1u);
    // Writing the root out and parsing it again must keep the role, since the state file stores a
    // root as text.
    const auto again = velmora::trust::parse_root(velmora::trust::root_text(stamped));
    EXPECT_EQ(again.timestamp_keys, stamped.timestamp_keys);
    EXPECT_EQ(again.keys, stamped.keys);
    // A root without the role is written exactly as before the role existed.
    EXPECT_EQ(velmora::trust::root_text(velmora::test::root_of({0}, 1)).find("timestamp"), std::string::npos);
    // The role follows the same rules as the release keys: a threshold of at least 1 and no higher
    // than the number of keys. Reusing the release key is refused because a timestamp key could
    // then also sign releases.
    for (const std::string& text : {
             with_role(R"({"threshold": 1, "keys": [")" + key + "\"]}"),  // the release key again
             with_role(R"({"threshold": 2, "keys": [")" + other + "\"]}"),
             with_role(R"({"threshold": 0, "keys": [")" + other + "\"]}"),
             with_role(R"({"threshold": 1, "keys": []})"),
             with_role(R"({"threshold": 1})"),
             with_role(R"([1])"),
         })
        EXPECT_THROW(velmora::trust::parse_root(text), TrustError) << text;
}

TEST(TrustFormats, SignatureHeadersRoundTripAndMalformedOnesAreRefused) {
    const auto document = signed_by("x", {0, 1});
    const auto parsed = velmora::trust::parse_signatures_header(velmora::trust::signatures_header(document.signatures));
    ASSERT_EQ(parsed.size(), 2u);
    // The second signature is compared, so both the separation of entries and their order are
    // covered.
    EXPECT_EQ(parsed[1].key_id, document.signatures[1].key_id);
    EXPECT_EQ(parsed[1].value, document.signatures[1].value);
    // An empty header means no signatures and is not an error; the threshold check deals with it
    // later.
    EXPECT_TRUE(velmora::trust::parse_signatures_header("").empty());

    const std::string sig = velmora::trust::signatures_header({document.signatures[0]});
    // In turn: no separator, an empty key id, four padding characters at the end, a surplus
    // character, and a value cut short by four. The last shows that the length of a value counts
    // and not only its characters.
    for (const std::string& value : {std::string("abc"), std::string("=") + sig.substr(sig.find('=') + 1),
                                     sig.substr(0, sig.size() - 4) + "====", sig + "x", sig.substr(0, sig.size() - 4)})
        EXPECT_THROW(velmora::trust::parse_signatures_header(value), TrustError) << value;
}

TEST(TrustFormats, UtcTimesAreExactlyTheOneForm) {
    // Beyond the clock's nanoseconds (1677 to 2262) too: every date of the form, exactly.
    for (const char* text : {"2024-02-29T23:59:59Z", "1970-01-01T00:00:00Z", "2099-12-31T00:00:00Z",
                             "2262-04-12T00:00:00Z", "2300-01-01T12:34:56Z", "9999-12-31T23:59:59Z",
                             "0000-01-01T00:00:00Z", "1600-02-29T00:00:00Z", "1969-12-31T23:59:59Z"})
        EXPECT_EQ(velmora::trust::format_utc_time(velmora::trust::parse_utc_time(text)), text);
    // One day of 86400 s plus one second.
    EXPECT_EQ(velmora::trust::parse_utc_time("1970-01-02T00:00:01Z").time_since_epoch(), 86401s);
    EXPECT_EQ(
        velmora::trust::parse_utc_time("2300-01-01T00:00:00Z") - velmora::trust::parse_utc_time("2299-12-31T00:00:00Z"),
        86400s);
    EXPECT_EQ(velmora::trust::latest_utc_time(), velmora::trust::parse_utc_time("9999-12-31T23:59:59Z"));
    // Years have four digits, so a second past the end of 9999 has no text in this form.
    EXPECT_THROW(velmora::trust::format_utc_time(velmora::trust::latest_utc_time() + 1s), TrustError);
    // 2023 has no leap day, and month 13 and hour 24 are out of range. The others differ in form
    // only; "+024" has the right length, so each year position must be checked for a digit instead
    // of leaving the sign to a number parser.
    for (const char* text :
         {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00",
          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00+00:00", "", "+024-01-01T00:00:00Z"})
        EXPECT_THROW(velmora::trust::parse_utc_time(text), TrustError) << text;
}

}  // namespace
