#pragma once
// Release signing, done offline by the publisher: Ed25519 key pairs, the
// signed release document of a releases folder, and root rotations.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provisioning/trust/release_trust.h"
#include "tools/release/release_tool.h"  // InputError

namespace velmora::release {

struct KeyFiles {
    std::filesystem::path private_key;  // NAME.key, 0600: hex of the 64-byte secret key
    std::filesystem::path public_key;   // NAME.pub: hex of the 32-byte public key
    std::string key_id;
};

// Makes a new key pair in dir (created when missing). Refuses to overwrite.
KeyFiles generate_key_pair(const std::filesystem::path& dir, const std::string& name = "release");

struct SigningKey {
    std::string secret;      // 64 bytes
    std::string public_key;  // 32 bytes
};
SigningKey read_signing_key(const std::filesystem::path& file);
std::string read_public_key(const std::filesystem::path& file);  // raw 32 bytes

// Signatures of bytes by each key, in order.
std::vector<trust::Signature> sign_bytes(const std::string& bytes, const std::vector<SigningKey>& keys);

// The release document of a releases folder: the manifest the service would
// answer (latest version, patches with url, size and sha256) with each
// package's file name, size and sha-256, plus type, serial and expires, and,
// when the folder holds launcher packages, a "launcher" list with the newest
// one of each platform (version, platform, url, file, size, sha256).
std::string release_document(const std::filesystem::path& releases_dir, std::uint64_t serial,
                             const std::string& expires, std::uint64_t root_version = 1);

struct SignOptions {
    std::vector<std::filesystem::path> keys;
    // Default: one above the folder's current document (1 after the highest serial under an older root), else 1.
    std::optional<std::uint64_t> serial;
    std::uint64_t expires_days = 30;  // an expiry the document cannot hold (after 9999) is an InputError
};
struct SignResult {
    std::filesystem::path file;
    std::uint64_t root_version = 1;  // of the folder's newest rotation
    std::uint64_t serial = 0;
    std::string expires;
};
// Writes the signed release document into the folder (replacing it whole),
// under the root version of the folder's newest rotation. A (root version,
// serial) not above the current document's is an InputError.
SignResult sign_release(const std::filesystem::path& releases_dir, const SignOptions& options);

// Adds signatures by more keys to the folder's signed release document, over
// its bytes unchanged, so that holders of separate keys can sign in turn. A key
// that signed already is skipped. Returns the number of signatures now held.
std::size_t cosign_release(const std::filesystem::path& releases_dir,
                           const std::vector<std::filesystem::path>& key_files);

// The timestamp role of a root: its public keys (the private half may live on
// the service, which re-signs the timestamp every few hours) and how many of
// them must sign. No keys: the root has no timestamp role.
struct TimestampKeys {
    std::vector<std::filesystem::path> public_keys;
    std::size_t threshold = 1;
};

// A first root (version 1) of the given public keys.
trust::Root make_root(const std::vector<std::filesystem::path>& public_keys, std::size_t threshold,
                      const TimestampKeys& timestamp = {});

struct RotateResult {
    std::filesystem::path file;  // root-{version}.json in the releases folder
    trust::Root root;
};
// The rotation from the root in current_root_file to the given keys and
// threshold, signed by signing_keys. It must verify (a threshold of the old
// keys and of the new ones) before anything is written; the new root's text
// goes to new_root_file for the builds that follow. The new root keeps the
// current root's timestamp role unless `timestamp` gives another (no keys: none).
RotateResult rotate_root(const std::filesystem::path& releases_dir, const std::filesystem::path& current_root_file,
                         const std::vector<std::filesystem::path>& new_public_keys, std::size_t threshold,
                         const std::vector<std::filesystem::path>& signing_keys,
                         const std::filesystem::path& new_root_file,
                         const std::optional<TimestampKeys>& timestamp = std::nullopt);

struct TimestampResult {
    std::filesystem::path file;  // timestamp.signed.json in the releases folder
    std::string expires;
};
// Writes the timestamp of the folder's signed release document (its sha-256,
// expiring after `hours`), signed by each timestamp key, replacing the earlier
// one. Throws InputError when the folder holds no signed document, or the
// expiry would fall after what a document can hold.
TimestampResult timestamp_release(const std::filesystem::path& releases_dir,
                                  const std::vector<std::filesystem::path>& key_files, std::uint64_t hours = 24);

}  // namespace velmora::release
