/*
 * Answers questions about a folder of release packages and signed documents by reading the folder
 * at each call, so new files show up without a restart. Listing sorts packages by kind and version
 * according to their names, and the finders and the manifest are built on that listing. Signed
 * documents go through one reader that checks size and shape and throws on anything else. The one
 * thing kept between calls is a cache of file digests, guarded by a mutex.
 */
#include "service/release_folder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/crypto/sha256.h"
#include "core/text/base64.h"
#include "core/text/hex.h"
#include "release/release_names.h"

namespace fs = std::filesystem;

namespace velmora::service {

namespace {

constexpr std::uintmax_t kMaxSignedBytes = 1024 * 1024;

// A signed document of the folder, read whole; links are not followed.
nlohmann::json read_envelope(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // This call overwrites ec, but an error of symlink_status() isn't lost: its status is then no
    // regular file, which the test below refuses. A link fails the same test, because its status
    // is that of the link itself.
    const auto size = fs::file_size(file, ec);
    if (ec || !fs::is_regular_file(status) || size > kMaxSignedBytes)
        throw std::runtime_error("cannot read " + file.u8string());
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) throw std::runtime_error("cannot read " + file.u8string());
    // With exceptions off, broken JSON gives a discarded value. That is no object, so it ends in
    // the same error as a wrong shape.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("signed") || !value["signed"].is_string() ||
        !value.contains("signatures") || !value["signatures"].is_array())
        throw std::runtime_error(file.u8string() + " is no signed document");
    return value;
}

}  // namespace

ReleaseFolder::ReleaseFolder(fs::path dir) : dir_(std::move(dir)) {}

ReleaseListing ReleaseFolder::list() const {
    ReleaseListing listing;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that a file that vanishes or can't be read is skipped without
        // ending the loop, which stops on ec. If the folder itself can't be opened, the listing is
        // empty.
        std::error_code sec;
        // Links are not followed, so nothing outside the folder is ever served.
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        ReleaseFile file;
        file.name = it->path().filename().u8string();
        file.path = it->path();
        file.size = static_cast<std::uint64_t>(it->file_size(sec));
        // After a failed file_size() the size is a meaningless huge number, so the entry is
        // dropped before it is listed.
        if (sec) continue;
        // The name alone decides the kind. The first parser that accepts it wins, and a file that
        // none accepts is left out.
        if (auto v = release::parse_full_package_name(file.name)) {
            listing.full.push_back({*v, file});
        } else if (auto p = release::parse_patch_package_name(file.name)) {
            listing.patches.push_back({p->first, p->second, file});
        } else if (auto d = release::parse_delta_package_name(file.name)) {
            listing.deltas.push_back({d->first, d->second, file});
        } else if (auto l = release::parse_launcher_package_name(file.name)) {
            listing.launchers.push_back({l->first, l->second, file});
        }
    }
    // The highest version ends up last, where manifest() takes it. Versions that compare as equal
    // but are spelled differently are ordered by their text, so the result doesn't depend on the
    // order of the directory.
    std::sort(listing.full.begin(), listing.full.end(), [](const FullRelease& a, const FullRelease& b) {
        int c = release::compare_release_versions(a.version, b.version);
        return c != 0 ? c < 0 : a.version < b.version;
    });
    // Shared by patches and deltas: first the version they start from, then the one they lead to,
    // then the file name.
    auto by_versions = [](const PatchRelease& a, const PatchRelease& b) {
        int c = release::compare_release_versions(a.from_version, b.from_version);
        if (c == 0) c = release::compare_release_versions(a.to_version, b.to_version);
        return c != 0 ? c < 0 : a.file.name < b.file.name;
    };
    std::sort(listing.patches.begin(), listing.patches.end(), by_versions);
    std::sort(listing.deltas.begin(), listing.deltas.end(), by_versions);
    std::sort(listing.launchers.begin(), listing.launchers.end(),
              [](const LauncherRelease& a, const LauncherRelease& b) {
                  if (a.platform != b.platform) return a.platform < b.platform;
                  int c = release::compare_release_versions(a.version, b.version);
                  return c != 0 ? c < 0 : a.file.name < b.file.name;
              });
    return listing;
}

// The requested text is compared with versions found in the folder and never becomes part of a
// path. The loop keeps the temporary listing alive, since it binds to a member of it.
std::optional<ReleaseFile> ReleaseFolder::find_full(const std::string& version) const {
    for (auto& r : list().full)
        if (r.version == version) return r.file;
    return std::nullopt;
}

std::optional<ReleaseFile> ReleaseFolder::find_patch(const std::string& file_name) const {
    const ReleaseListing listing = list();
    // Deltas are searched too, because manifest() gives them URLs of the same form as patches.
    for (const auto* group : {&listing.patches, &listing.deltas})
        for (const auto& p : *group)
            if (p.file.name == file_name) return p.file;
    return std::nullopt;
}

std::optional<ReleaseFile> ReleaseFolder::find_launcher(const std::string& file_name) const {
    for (const auto& l : list().launchers)
        if (l.file.name == file_name) return l.file;
    return std::nullopt;
}

Sha256 ReleaseFolder::digest(const ReleaseFile& file) const {
    std::error_code ec;
    // Read before the file is hashed: if the file changes meanwhile, the cache holds the older
    // time and the next call hashes again. When the time can't be read, the digest is computed but
    // not cached.
    auto mtime = fs::last_write_time(file.path, ec);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = digests_.find(file.name);
        if (!ec && it != digests_.end() && it->second.size == file.size && it->second.mtime == mtime)
            return it->second.digest;
    }
    // Hashed without the lock, so a large file doesn't hold up other callers. Two calls may hash
    // the same file at once; both then store their result.
    Sha256 d = sha256::of_file(file.path);
    if (!ec) {
        std::lock_guard<std::mutex> lock(mutex_);
        digests_[file.name] = {file.size, mtime, d};
    }
    return d;
}

std::string ReleaseFolder::patch_url(const std::string& file_name) { return release::patch_path(file_name); }

std::optional<nlohmann::json> ReleaseFolder::manifest() const {
    ReleaseListing listing = list();
    // Without a full package there is no latest version and so no manifest, even if patches are
    // present. The check also makes back() below valid.
    if (listing.full.empty()) return std::nullopt;
    const std::string& latest = listing.full.back().version;
    nlohmann::json patches = nlohmann::json::array();
    for (auto& p : listing.patches) {
        nlohmann::json record = {{"from_version", p.from_version},
                                 {"to_version", p.to_version},
                                 {"url", patch_url(p.file.name)},
                                 {"size", p.file.size},
                                 {"sha256", hex::encode(digest(p.file))}};
        for (auto& d : listing.deltas) {
            // A delta is offered only for the same pair of versions and only if it is smaller than
            // the patch. For a patch of 5,000 bytes, a delta of 6,000 is passed over and one of
            // 3,000 is attached. The first match in name order is used, not the smallest.
            if (d.from_version != p.from_version || d.to_version != p.to_version || d.file.size >= p.file.size)
                continue;
            record["delta"] = {
                {"url", patch_url(d.file.name)}, {"size", d.file.size}, {"sha256", hex::encode(digest(d.file))}};
            break;
        }
        patches.push_back(std::move(record));
    }
    return nlohmann::json{{"latest_version", latest}, {"version", latest}, {"patches", patches}};
}

namespace {

// The "Velmora-Signatures" form of an envelope's signatures.
std::string signatures_of(const nlohmann::json& envelope, const fs::path& file) {
    std::string signatures;
    for (const auto& s : envelope["signatures"]) {
        if (!s.is_object() || !s.contains("keyid") || !s["keyid"].is_string() || !s.contains("sig") ||
            !s["sig"].is_string())
            throw std::runtime_error(file.u8string() + " holds a malformed signature");
        // Two signatures become "id1=sig1, id2=sig2"; an empty array gives an empty string.
        if (!signatures.empty()) signatures += ", ";
        signatures += s["keyid"].get<std::string>() + "=" + s["sig"].get<std::string>();
    }
    return signatures;
}

}  // namespace

std::optional<ReleaseFolder::SignedRelease> ReleaseFolder::signed_release() const {
    const fs::path file = dir_ / release::kSignedReleaseName;
    std::error_code ec;
    // A missing file means no signed release, but one that is present and unreadable or malformed
    // throws. Links aren't followed here, so even a dangling one counts as present and is then
    // refused by read_envelope().
    if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
    const nlohmann::json value = read_envelope(file);
    SignedRelease release;
    // The signed text is passed on as stored, never parsed and written again, which could change
    // its bytes.
    release.bytes = value["signed"].get<std::string>();
    release.signatures = signatures_of(value, file);
    const fs::path stamp = dir_ / release::kTimestampName;
    // The timestamp is optional: without it both of its fields keep their initial values.
    if (fs::exists(fs::symlink_status(stamp, ec))) {
        const nlohmann::json timestamp = read_envelope(stamp);
        release.timestamp = base64::encode(timestamp["signed"].get<std::string>());
        release.timestamp_signatures = signatures_of(timestamp, stamp);
    }
    return release;
}

namespace {

// The map orders files by version number, so rotations() lists them in ascending order.
std::map<std::uint64_t, fs::path> rotation_files(const fs::path& dir) {
    std::map<std::uint64_t, fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        if (auto v = release::parse_rotation_file_name(it->path().filename().u8string())) files[*v] = it->path();
    }
    return files;
}

}  // namespace

// One malformed file makes the whole call throw, while rotation() reads just the file asked for.
nlohmann::json ReleaseFolder::rotations() const {
    nlohmann::json roots = nlohmann::json::array();
    for (const auto& [version, file] : rotation_files(dir_)) roots.push_back(read_envelope(file));
    return nlohmann::json{{"roots", roots}};
}

std::optional<nlohmann::json> ReleaseFolder::rotation(std::uint64_t version) const {
    const auto files = rotation_files(dir_);
    const auto it = files.find(version);
    if (it == files.end()) return std::nullopt;
    return read_envelope(it->second);
}

}  // namespace velmora::service
