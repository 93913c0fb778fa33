/*
 * Makes key pairs and the signed documents of a releases folder: the release document, root
 * rotations and the timestamp. Each document is built as text, signed over exactly those bytes,
 * wrapped in an envelope and swapped into place whole. They build on each other through the
 * folder's files: rotations found there set the root version of the next release document, the
 * current release document bounds the next serial, and the timestamp covers the release document's
 * bytes. So a rotation comes before the release that should count under it, and a timestamp after
 * that release.
 */
#include "tools/release/signing.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/fs/private_file.h"
#include "core/text/hex.h"
#include "release/release_names.h"
#include "tools/release/release_tool.h"

namespace fs = std::filesystem;

namespace velmora::release {
namespace {

// sodium_init may be called repeatedly and returns 1 when the library is already set up, so only a
// negative result is a failure.
void require_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// Trailing line ends and spaces are cut because key files are written with a final newline, which
// is no hex digit.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw InputError("cannot read " + file.u8string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Written beside, then renamed over: the service never serves half a file.
void replace_file(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    // The error is not looked at here: a folder that could not be made shows up when the temporary
    // file fails to open, and a bare file name has no parent to make.
    fs::create_directories(file.parent_path(), ec);
    const fs::path temp = file.parent_path() / (file.filename().u8string() + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Closing flushes the buffer, so a full disk is noticed by the check below, before the old
        // file is replaced.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temp.u8string());
    }
    fs::rename(temp, file, ec);
    if (ec) throw std::runtime_error("cannot replace " + file.u8string() + ": " + ec.message());
}

// sign_bytes would accept an empty list and return no signatures, so the demand for at least one
// key is made here. One unusable file fails the whole call.
std::vector<SigningKey> read_signing_keys(const std::vector<fs::path>& files) {
    if (files.empty()) throw InputError("no signing key given (--key FILE)");
    std::vector<SigningKey> keys;
    keys.reserve(files.size());
    for (const auto& f : files) keys.push_back(read_signing_key(f));
    return keys;
}

// Now plus the given seconds, when the documents' form can hold that moment.
trust::UtcTime expiry_after(std::uint64_t seconds) {
    const trust::UtcTime now = trust::to_utc_time(std::chrono::system_clock::now());
    // The remaining room is compared before adding, so the sum cannot overflow. The negative case
    // has to be tested first, because the cast would turn it into a huge allowance.
    const auto room = (trust::latest_utc_time() - now).count();
    if (room < 0 || seconds > static_cast<std::uint64_t>(room))
        throw InputError("the expiry would fall after " + trust::format_utc_time(trust::latest_utc_time()) +
                         ", the latest time a document can hold");
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The root version launchers judge the folder's documents by: that of its newest rotation, else 1.
std::uint64_t newest_root_version(const fs::path& releases_dir) {
    std::uint64_t newest = 1;
    std::error_code ec;
    for (fs::directory_iterator it(releases_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto version = parse_rotation_file_name(it->path().filename().u8string());
        // Files are opened only when their name promises a higher version than the best so far:
        // names for 3, 2 and 5, met in that order, lead to reading 3 and 5.
        if (!version || *version <= newest) continue;
        try {
            const auto rotation = trust::parse_envelope(nlohmann::json::parse(read_text(it->path())));
            if (trust::parse_root(rotation.bytes).version != *version)
                throw trust::TrustError("another version inside");
        } catch (const std::exception& e) {
            throw InputError(it->path().u8string() + " is no rotation to root version " + std::to_string(*version) +
                             " (" + e.what() + ")");
        }
        newest = *version;
    }
    return newest;
}

struct Listed {
    std::string name;
    fs::path path;
};

}  // namespace

KeyFiles generate_key_pair(const fs::path& dir, const std::string& name) {
    require_sodium();
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) throw InputError("bad key name '" + name + "'");
    KeyFiles files{dir / (name + ".key"), dir / (name + ".pub"), {}};
    std::error_code ec;
    // Either file is enough to refuse, since writing only the other half would leave a pair that
    // does not match.
    if (fs::exists(files.private_key, ec) || fs::exists(files.public_key, ec))
        throw InputError(files.private_key.u8string() + " or " + files.public_key.u8string() +
                         " exists already; a key is never overwritten");
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.u8string() + ": " + ec.message());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string secret(reinterpret_cast<char*>(sk), sizeof sk),
        public_key(reinterpret_cast<char*>(pk), sizeof pk);
    sodium_memzero(sk, sizeof sk);
    std::string secret_hex = hex::encode(secret) + "\n";
    // The private half goes first, so the public key file appears only once its private key has
    // been written.
    write_private_file(files.private_key, secret_hex);
    sodium_memzero(secret_hex.data(), secret_hex.size());
    replace_file(files.public_key, hex::encode(public_key) + "\n");
    files.key_id = trust::key_id(public_key);
    return files;
}

SigningKey read_signing_key(const fs::path& file) {
    require_sodium();
    auto raw = hex::decode(read_text(file));
    if (!raw || raw->size() != crypto_sign_SECRETKEYBYTES)
        throw InputError(file.u8string() + " is no private key (expected " +
                         std::to_string(crypto_sign_SECRETKEYBYTES * 2) + " hex digits)");
    SigningKey key;
    key.secret = *raw;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // libsodium's secret key carries the public key in its second half, so the private key file
    // alone is enough for signing and for the key id.
    crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(key.secret.data()));
    key.public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
    return key;
}

std::string read_public_key(const fs::path& file) {
    auto raw = hex::decode(read_text(file));
    if (!raw || raw->size() != crypto_sign_PUBLICKEYBYTES)
        throw InputError(file.u8string() + " is no public key (expected " +
                         std::to_string(crypto_sign_PUBLICKEYBYTES * 2) + " hex digits)");
    return *raw;
}

// Gives one detached signature per key, in the order of the keys. The signatures hold for exactly
// these bytes, so callers store the same string they passed and do not format it again.
std::vector<trust::Signature> sign_bytes(const std::string& bytes, const std::vector<SigningKey>& keys) {
    require_sodium();
    std::vector<trust::Signature> signatures;
    for (const SigningKey& key : keys) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             reinterpret_cast<const unsigned char*>(key.secret.data()));
        signatures.push_back({trust::key_id(key.public_key), std::string(reinterpret_cast<char*>(sig), sizeof sig)});
    }
    return signatures;
}

// Sorts the folder's files by the kind their names reveal, describes the packages by size and
// hash, and returns the JSON text to be signed; it writes nothing. Files with other names are
// passed over. The lists are sorted and ordered_json keeps insertion order, so the layout of the
// text follows from the code and not from the directory listing.
std::string release_document(const fs::path& releases_dir, std::uint64_t serial, const std::string& expires,
                             std::uint64_t root_version) {
    std::vector<std::pair<std::string, Listed>> fulls;
    std::vector<std::pair<std::pair<std::string, std::string>, Listed>> patches, deltas, launchers;
    std::error_code ec;
    for (fs::directory_iterator it(releases_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        Listed l{it->path().filename().u8string(), it->path()};
        if (auto v = parse_full_package_name(l.name))
            fulls.push_back({*v, l});
        else if (auto p = parse_patch_package_name(l.name))
            patches.push_back({*p, l});
        else if (auto d = parse_delta_package_name(l.name))
            deltas.push_back({*d, l});
        else if (auto launcher = parse_launcher_package_name(l.name))
            launchers.push_back({*launcher, l});
    }
    if (ec) throw InputError("cannot read the releases folder " + releases_dir.u8string() + ": " + ec.message());
    if (fulls.empty()) throw InputError("the releases folder " + releases_dir.u8string() + " holds no full package");
    const auto latest = std::max_element(fulls.begin(), fulls.end(), [](const auto& a, const auto& b) {
        return compare_release_versions(a.first, b.first) < 0;
    });
    std::sort(patches.begin(), patches.end(), [](const auto& a, const auto& b) {
        int c = compare_release_versions(a.first.first, b.first.first);
        if (c == 0) c = compare_release_versions(a.first.second, b.first.second);
        // The name settles ties between patches whose versions compare equal.
        return c != 0 ? c < 0 : a.second.name < b.second.name;
    });

    auto file_record = [](const Listed& l) {
        return nlohmann::ordered_json{{"file", l.name},
                                      {"size", static_cast<std::uint64_t>(fs::file_size(l.path))},
                                      {"sha256", hex::encode(sha256::of_file(l.path))}};
    };
    nlohmann::ordered_json full = {{"version", latest->first}};
    full.update(file_record(latest->second));
    nlohmann::ordered_json patch_list = nlohmann::ordered_json::array();
    for (const auto& [versions, l] : patches) {
        nlohmann::ordered_json record = {
            {"from_version", versions.first}, {"to_version", versions.second}, {"url", patch_path(l.name)}};
        record.update(file_record(l));
        // The delta goes with its patch as the service offers it: only when it is the smaller.
        for (const auto& [delta_versions, d] : deltas) {
            // A delta of 999 bytes beside a patch of 1000 is listed, one of 1000 is not.
            if (delta_versions != versions || fs::file_size(d.path) >= fs::file_size(l.path)) continue;
            record["delta"] = {{"url", patch_path(d.name)},
                               {"size", static_cast<std::uint64_t>(fs::file_size(d.path))},
                               {"sha256", hex::encode(sha256::of_file(d.path))}};
        }
        patch_list.push_back(record);
    }
    nlohmann::ordered_json document = {
        {"type", trust::kReleaseType},     {"root_version", root_version}, {"serial", serial}, {"expires", expires},
        {"latest_version", latest->first}, {"version", latest->first},     {"full", full},     {"patches", patch_list}};
    // The newest launcher of each platform; a folder without one signs what it signed before.
    std::sort(launchers.begin(), launchers.end(), [](const auto& a, const auto& b) {
        // Groups the platforms and puts the newest version of each first, which the loop below
        // relies on.
        if (a.first.second != b.first.second) return a.first.second < b.first.second;
        return compare_release_versions(a.first.first, b.first.first) > 0;
    });
    nlohmann::ordered_json launcher_list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < launchers.size(); ++i) {
        const auto& [names, l] = launchers[i];
        // Keeps the first entry of each platform: linux 1.2.0, linux 1.1.0, win64 1.3.0 yields the
        // first and the third.
        if (i > 0 && launchers[i - 1].first.second == names.second) continue;
        nlohmann::ordered_json record = {
            {"version", names.first}, {"platform", names.second}, {"url", launcher_path(l.name)}};
        record.update(file_record(l));
        launcher_list.push_back(record);
    }
    if (!launcher_list.empty()) document["launcher"] = launcher_list;
    return document.dump(2) + "\n";
}

// Signs a new release document whose pair of root version and serial is above that of the current
// one. The checks come before replace_file, so a refusal leaves the current document in place.
SignResult sign_release(const fs::path& releases_dir, const SignOptions& options) {
    const std::vector<SigningKey> keys = read_signing_keys(options.keys);
    const fs::path file = releases_dir / kSignedReleaseName;
    // Compared as a pair, root version first: (2, 1) is above (1, 9), while (2, 7) is not above
    // (2, 7).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;  // (root version, serial)
    std::error_code ec;
    if (fs::exists(file, ec)) {
        try {
            auto doc = trust::parse_envelope(nlohmann::json::parse(read_text(file)));
            auto value = nlohmann::json::parse(doc.bytes);
            previous = {value.value("root_version", std::uint64_t{1}), value.at("serial").get<std::uint64_t>()};
        } catch (const std::exception& e) {
            // Treating an unreadable document as absent would restart the serial at 1 and lose the
            // bound it sets, so the caller has to move it away knowingly.
            throw InputError(file.u8string() + " cannot be read (" + e.what() + "); move it away to start afresh");
        }
    }
    SignResult result;
    result.file = file;
    result.root_version = newest_root_version(releases_dir);
    if (previous && previous->first > result.root_version)
        throw InputError("the current document was signed under root version " + std::to_string(previous->first) +
                         ", but the folder's newest rotation is to " + std::to_string(result.root_version));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (options.serial) {
        result.serial = *options.serial;
    } else if (previous && previous->second < max) {
        result.serial = previous->second + 1;
    } else if (!previous || previous->first < result.root_version) {
        result.serial = 1;
    } else {
        throw InputError("serial " + std::to_string(max) +
                         " cannot grow: rotate the root (rotate), whose new version starts the serials afresh");
    }
    // A serial chosen above passes this by itself; the test is there for one given in the options.
    if (previous && std::make_pair(result.root_version, result.serial) <= *previous)
        throw InputError("serial " + std::to_string(result.serial) + " under root version " +
                         std::to_string(result.root_version) + " is not above the current document's " +
                         std::to_string(previous->second) + " under root version " + std::to_string(previous->first) +
                         ": a serial only grows, until a rotation starts it afresh");
    // Tested by division, because the product with 86400 could wrap around and come out as a
    // small, acceptable expiry.
    if (options.expires_days > std::numeric_limits<std::uint64_t>::max() / 86400)
        throw InputError("the expiry would fall after " + trust::format_utc_time(trust::latest_utc_time()));
    result.expires = trust::format_utc_time(expiry_after(options.expires_days * 86400));

    trust::SignedDocument document;
    document.bytes = release_document(releases_dir, result.serial, result.expires, result.root_version);
    document.signatures = sign_bytes(document.bytes, keys);
    replace_file(file, trust::envelope(document).dump(2) + "\n");
    return result;
}

// Adds signatures to the current release document without touching its bytes, so those already
// there keep their meaning. Returns the number of signatures in the file afterwards, not of those
// added.
std::size_t cosign_release(const fs::path& releases_dir, const std::vector<fs::path>& key_files) {
    const std::vector<SigningKey> keys = read_signing_keys(key_files);
    const fs::path file = releases_dir / kSignedReleaseName;
    trust::SignedDocument document;
    try {
        document = trust::parse_envelope(nlohmann::json::parse(read_text(file)));
    } catch (const std::exception& e) {
        throw InputError("cannot read the signed document " + file.u8string() + ": " + e.what());
    }
    for (const SigningKey& key : keys) {
        const std::string id = trust::key_id(key.public_key);
        // Checked against the growing list, so a key given twice, or used in an earlier run, signs
        // once.
        const bool signed_already = std::any_of(document.signatures.begin(), document.signatures.end(),
                                                [&](const trust::Signature& s) { return s.key_id == id; });
        if (!signed_already) document.signatures.push_back(sign_bytes(document.bytes, {key}).front());
    }
    replace_file(file, trust::envelope(document).dump(2) + "\n");
    return document.signatures.size();
}

// Builds a root from public key files and leaves the version at the default of trust::Root, which
// rotate_root then replaces.
trust::Root make_root(const std::vector<fs::path>& public_keys, std::size_t threshold, const TimestampKeys& timestamp) {
    trust::Root root;
    for (const auto& f : public_keys) root.keys.push_back(read_public_key(f));
    root.threshold = threshold;
    for (const auto& f : timestamp.public_keys) root.timestamp_keys.push_back(read_public_key(f));
    root.timestamp_threshold = root.timestamp_keys.empty() ? 0 : timestamp.threshold;
    try {
        // Writing the root out and parsing it back puts it under the same rules as a root read
        // from a file, and a breach becomes an InputError.
        return trust::parse_root(trust::root_text(root));
    } catch (const trust::TrustError& e) {
        throw InputError(e.what());
    }
}

RotateResult rotate_root(const fs::path& releases_dir, const fs::path& current_root_file,
                         const std::vector<fs::path>& new_public_keys, std::size_t threshold,
                         const std::vector<fs::path>& signing_keys, const fs::path& new_root_file,
                         const std::optional<TimestampKeys>& timestamp) {
    trust::Root current;
    try {
        current = trust::parse_root(read_text(current_root_file));
    } catch (const trust::TrustError& e) {
        throw InputError(current_root_file.u8string() + ": " + e.what());
    }
    RotateResult result;
    result.root = make_root(new_public_keys, threshold, timestamp.value_or(TimestampKeys{}));
    // Leaving the timestamp argument out keeps the current timestamp keys, while passing one with
    // an empty key list drops them.
    if (!timestamp) {
        result.root.timestamp_keys = current.timestamp_keys;
        result.root.timestamp_threshold = current.timestamp_threshold;
    }
    result.root.version = current.version + 1;
    const std::vector<SigningKey> keys = read_signing_keys(signing_keys);

    trust::SignedDocument rotation;
    rotation.bytes = trust::root_text(result.root);
    rotation.signatures = sign_bytes(rotation.bytes, keys);
    try {
        // make_root checked the root before its version and perhaps its timestamp keys were set,
        // so the final text is parsed again. Then the current root judges the rotation, and both
        // happen before a file is written.
        trust::parse_root(rotation.bytes);
        trust::verify_rotation(current, rotation);
    } catch (const trust::TrustError& e) {
        throw InputError(std::string("the rotation would be refused: ") + e.what());
    }
    result.file = releases_dir / rotation_file_name(result.root.version);
    replace_file(result.file, trust::envelope(rotation).dump(2) + "\n");
    // Written as the bare signed bytes, without the envelope, which is the form in which the next
    // rotation reads its current_root_file.
    replace_file(new_root_file, rotation.bytes);
    return result;
}

TimestampResult timestamp_release(const fs::path& releases_dir, const std::vector<fs::path>& key_files,
                                  std::uint64_t hours) {
    const std::vector<SigningKey> keys = read_signing_keys(key_files);
    const fs::path document_file = releases_dir / kSignedReleaseName;
    trust::SignedDocument document;
    try {
        document = trust::parse_envelope(nlohmann::json::parse(read_text(document_file)));
    } catch (const std::exception& e) {
        throw InputError("cannot read the signed document " + document_file.u8string() + ": " + e.what());
    }
    TimestampResult result;
    result.file = releases_dir / kTimestampName;
    if (hours > std::numeric_limits<std::uint64_t>::max() / 3600)
        throw InputError("the expiry would fall after " + trust::format_utc_time(trust::latest_utc_time()));
    result.expires = trust::format_utc_time(expiry_after(hours * 3600));
    trust::SignedDocument timestamp;
    // The hash covers the inner document bytes, not the envelope. Cosigning leaves those bytes
    // alone and the timestamp still fits, but a new sign_release changes them and with them the
    // hash, so a new timestamp is needed.
    timestamp.bytes = trust::timestamp_text({sha256::of(document.bytes), result.expires});
    timestamp.signatures = sign_bytes(timestamp.bytes, keys);
    replace_file(result.file, trust::envelope(timestamp).dump(2) + "\n");
    return result;
}

}  // namespace velmora::release
