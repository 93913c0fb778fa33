#pragma once
// Trust in releases. A document is trusted when a threshold of the keys of a
// root signed its exact bytes (Ed25519). A root is replaced only by a rotation
// that a threshold of its own keys and a threshold of the new keys signed. The
// newest root and the highest release accepted so far are kept per user in one
// state file, so that an older release is never taken again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::trust {

// The values of the "type" field, so that no signature made for one kind of
// document is ever taken for the other.
inline constexpr const char* kRootType = "velmora-root";
inline constexpr const char* kReleaseType = "velmora-release";
inline constexpr const char* kTimestampType = "velmora-timestamp";

// A refusal; the text is written for the diagnostics and the user.
class TrustError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Root {
    std::uint64_t version = 1;
    std::vector<std::string> keys;  // raw 32-byte Ed25519 public keys, no two alike
    std::size_t threshold = 1;
    // The timestamp role: keys that may be online (on the service), a threshold
    // of which vouches that a release document is the current one. None of them
    // is a key above. No keys: the root has no timestamp role.
    std::vector<std::string> timestamp_keys;
    std::size_t timestamp_threshold = 0;
};

struct Signature {
    std::string key_id;  // key_id() of the signing key
    std::string value;   // raw 64 bytes
};

struct SignedDocument {
    std::string bytes;  // exactly the bytes that were signed
    std::vector<Signature> signatures;
};

// Lower-case hexadecimal of the first 8 bytes of the key's SHA-256.
std::string key_id(const std::string& public_key);

// {"type": "velmora-root", "version": N, "keys": [hex, ...], "threshold": T},
// and optionally "timestamp": {"keys": [hex, ...], "threshold": T}. Throws
// TrustError when the text is no such root (no keys, a threshold of 0 or above
// the number of keys, a key that is not 32 bytes, a key twice, a timestamp key
// that is also a key of the root).
Root parse_root(const std::string& text);
std::string root_text(const Root& root);  // what parse_root reads, one line per field

// Whether signature is a valid Ed25519 signature of bytes by public_key.
bool signature_valid(const std::string& public_key, const std::string& bytes, const std::string& signature);

// How many distinct keys of root (or of the list) signed the document's bytes validly.
std::size_t valid_signers(const Root& root, const SignedDocument& document);
std::size_t valid_signers(const std::vector<std::string>& keys, const SignedDocument& document);

// The "Velmora-Signatures" header: "KEYID=BASE64, KEYID=BASE64"; the
// timestamp's signatures go in "Velmora-Timestamp-Signatures" alike, its
// document in "Velmora-Timestamp" as base64.
std::string signatures_header(const std::vector<Signature>& signatures);
std::vector<Signature> parse_signatures_header(const std::string& value);  // throws TrustError

// A document with its signatures as stored in a releases folder and served by
// "/api/version/root": {"signed": TEXT, "signatures": [{"keyid": ..., "sig": BASE64}]}.
nlohmann::json envelope(const SignedDocument& document);
SignedDocument parse_envelope(const nlohmann::json& value);  // throws TrustError

// The root that follows current: version one higher, signed by a threshold of
// current's keys and by a threshold of its own. Throws TrustError.
Root verify_rotation(const Root& current, const SignedDocument& rotation);

// A signed package: a full package or a patch.
struct SignedFile {
    std::string file;  // empty when the record names none
    std::uint64_t size = 0;
    std::string sha256;  // raw 32 bytes
};

// The signed fields of a package record: "size" and "sha256" (hex), and
// "file" when present (any record that names a download, such as one nested
// in a patch record, can be read this way). Throws TrustError when size or
// sha256 is missing, or a field is malformed.
SignedFile signed_file(const nlohmann::json& record);

// What an accepted release document says beyond the manifest fields.
// NOLINTNEXTLINE(bugprone-exception-escape): clang-tidy 14 looks into nlohmann::json's noexcept move
struct Release {
    nlohmann::json manifest;         // the whole document, as parsed
    std::uint64_t root_version = 1;  // the root it was signed under
    std::uint64_t serial = 0;
    std::string expires;
    std::optional<std::string> full_version;  // the version of the signed full package
    std::optional<SignedFile> full;
};

// A moment to the second. The clock's own nanoseconds end in 2262; seconds
// hold every time the documents can name (years 0000 to 9999).
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
UtcTime to_utc_time(std::chrono::system_clock::time_point time);  // the second it falls in

// "YYYY-MM-DDTHH:MM:SSZ" as a time. Throws TrustError.
UtcTime parse_utc_time(const std::string& text);
// The latest time that form can hold: 9999-12-31T23:59:59Z.
UtcTime latest_utc_time();
// The form of parse_utc_time. Throws TrustError for a time outside years 0000 to 9999.
std::string format_utc_time(UtcTime time);

// The content checks of a release document: a JSON object of the release type
// with a whole-number "serial", a whole-number "root_version" (1 when absent)
// and an "expires" after now. Signatures are not looked at here. Throws TrustError.
Release parse_release(const std::string& bytes, std::chrono::system_clock::time_point now);

// The timestamp document, signed by the timestamp role: the sha-256 (hex) of
// the release document it vouches for, and its own expiry, short (a day by
// default) so that a frozen mirror cannot serve an old document for long.
struct Timestamp {
    std::string release_sha256;  // raw 32 bytes
    std::string expires;
};
// {"type": "velmora-timestamp", "release_sha256": HEX, "expires": TIME}. Throws TrustError.
Timestamp parse_timestamp(const std::string& bytes);
std::string timestamp_text(const Timestamp& timestamp);

// The lowest release an accepted one allows: (root version, serial) pairs in
// order, so that a rotation starts a new floor. A serial signed under a key
// that is later revoked binds only documents of the root it was signed for.
struct Floor {
    std::uint64_t root_version = 0;
    std::uint64_t serial = 0;
};

// The most rotations one check follows; the next check goes on from there.
inline constexpr std::size_t kMaxRotationSteps = 1024;

// Releases checked against a root and the state file of one user. The state
// file keeps the newest verified root and the floor, and nothing else, so it
// stays small however long the chain grows; a state file that is missing or
// damaged starts again from the built-in root, and the walk below brings the
// keys up to date before any document is judged.
class ReleaseTrust {
public:
    // The signed rotation to root `version`, as the service offers it; absent
    // when it offers none or cannot be asked (then the walk ends there). A
    // rotation that cannot be read may be thrown as TrustError.
    using FetchRoot = std::function<std::optional<SignedDocument>(std::uint64_t version)>;

    ReleaseTrust(Root built_in, std::filesystem::path state_file);

    // The newest root the state file keeps, or the built-in one when that is as new.
    Root current_root() const;
    Floor floor() const;
    std::uint64_t highest_serial() const { return floor().serial; }

    // Accepts a release document. First the rotation chain is walked from the
    // current root upward, one version at a time, until fetch_root has no next
    // one (at most kMaxRotationSteps); a rotation that fails its checks ends
    // the walk with its reason, and the last verified root stays. Then the
    // document needs a threshold of valid signatures from the newest root's
    // keys, the content checks of parse_release, a root version no higher than
    // the newest root's, and a (root version, serial) no lower than the floor.
    // The newest root and a higher floor are kept, also when the document is
    // refused. Throws TrustError.
    Release accept(const SignedDocument& document, const FetchRoot& fetch_root,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
        return accept(document, std::nullopt, fetch_root, now);
    }
    // The same with the timestamp the service sent with the document: when the
    // newest root has a timestamp role, a threshold of its keys must have signed
    // a timestamp that names this document's sha-256 and has not expired.
    Release accept(const SignedDocument& document, const std::optional<SignedDocument>& timestamp,
                   const FetchRoot& fetch_root,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    struct State {
        Root root;
        Floor floor;
        bool rewrite = false;  // read from an older form of the file
    };
    State load() const;
    void save(const State& state) const;

    Root built_in_;
    std::filesystem::path state_file_;
};

// The launcher's trust root: absent when it has none, and then releases are
// taken as the service sends them.
const std::optional<Root>& configured_root();
void set_configured_root(std::optional<Root> root);

// The file a packaged launcher may carry beside its executable.
inline constexpr const char* kRootFileName = "release_root.json";

// Configures the launcher's root: built_in_text when the build carries one,
// else the root file in launcher_dir when it exists, else none. A root that
// cannot be read is one that no release satisfies: the launcher then refuses
// every manifest rather than trusting any.
void load_launcher_root(const char* built_in_text, const std::filesystem::path& launcher_dir);

// ".velmora/release_trust.json" in the user's home directory.
std::filesystem::path default_state_file();

}  // namespace velmora::trust
