/*
 * Refuses an archive from its member list, before extraction writes anything. check_listing has
 * the names checked first and the data layout second. The names' part turns each stored name into
 * a relative path with safe_member_path, passes it to check_member, and collects folder keys and
 * file hashes, so that clashes can be found after one walk over the members. check_targets holds
 * the same paths against what is already on disk, and holds_file looks for a single path. Member
 * names are compared with each other only in the form comparable_name gives their parts.
 */
#include "core/zip/zip_listing.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/text/error_text.h"
#include "core/zip/extract_files.h"
#include "core/zip/zip_error.h"
#include "core/zip/zip_member_name.h"

namespace velmora::zip {

namespace {

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kMethodAes = 99;

ZipError refusal(ZipError::Kind kind, const std::string& lead, const Member& member, const std::string& detail) {
    return ZipError::of_member(kind, lead, member.stored_name(), detail);
}

// Throws for the first rule broken, in the order kind, encryption, method, length of a part,
// length of the path. Encryption comes before the method because an AES member has method 99 and
// would otherwise be reported as an unsupported compression. `relative` must be the
// safe_member_path of this member's name.
void check_member(const Member& member, const std::filesystem::path& relative) {
    if (member.kind == Member::Kind::Link)
        throw refusal(ZipError::Kind::Unsupported, "不支持符号链接", member, "symbolic links are not extracted");
    if (member.kind == Member::Kind::File) {
        if (is_encrypted(member))
            throw refusal(ZipError::Kind::Unsupported, "不支持加密的文件", member, "Encryption method not supported");
        if (member.method != kMethodStored && member.method != kMethodDeflated) {
            throw refusal(ZipError::Kind::Unsupported, "不支持的压缩方式 " + method_name(member.method), member,
                          "Compression method not supported: " + std::to_string(member.method));
        }
    }
    for (const auto& part : relative) {
        // Sizes are in the path's native units, UTF-16 units on Windows and bytes on POSIX
        // systems, so a common Han character counts as one there and three in UTF-8.
        if (part.native().size() > kMaxNamePart) {
            throw refusal(ZipError::Kind::Unwritable, "文件名过长，无法保存", member,
                          "a name part of " + std::to_string(part.native().size()) + " characters");
        }
    }
    // A file's folder length is its target_length less its own name: 250 with a name of 10 leaves
    // 240. The subtraction is unsigned, so target_length must include the name, counted in the
    // same units.
    const std::size_t folder_length = member.kind == Member::Kind::Directory
                                          ? member.target_length
                                          : member.target_length - relative.filename().native().size();
    // A file is held to both limits, its whole path to one and its folder to the other; a folder
    // member only to the folder limit.
    if ((member.kind == Member::Kind::File && member.target_length > kMaxFilePath) || folder_length > kMaxFolderPath) {
        throw refusal(ZipError::Kind::Unwritable, "路径过长，无法保存", member,
                      "a path of " + std::to_string(member.target_length) + " characters");
    }
}

}  // namespace

namespace {

// Joins the folded parts with "/" on every platform. check_names builds its keys in the same form
// part by part, and the two are compared, so a change here must be made there too.
std::string comparable_path(const std::filesystem::path& relative) {
    std::string key;
    for (const auto& part : relative) {
        if (!key.empty()) key += '/';
        key += comparable_name(part);
    }
    return key;
}

}  // namespace

// Walks each member's path from dest downwards. For a file "a/b.txt", dest/a must not be something
// other than a folder, and dest/a/b.txt must not be a folder. The last part of a folder member is
// tested as a folder. A name with nothing left after safe_member_path tests nothing.
void check_targets(const std::vector<Member>& members, const std::filesystem::path& dest) {
    namespace fs = std::filesystem;
    // Spares repeated disk lookups: a thousand files in one folder cost one status call for it.
    // Keys are unfolded native paths, so another spelling of a folder costs only one more lookup.
    std::unordered_set<fs::path::string_type> folders_seen;
    auto in_the_way = [](const Member& member, const fs::path& at, std::errc code) {
        const std::error_code error = std::make_error_code(code);
        return ZipError(ZipError::Kind::Unwritable, "无法写入 " + at.u8string() + ": " + system_error_text(error),
                        std::string(member.stored_name()), error.message());
    };
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File && member.kind != Member::Kind::Directory) continue;
        const fs::path relative = safe_member_path(member.stored_name());
        fs::path at = dest;
        for (auto part = relative.begin(); part != relative.end(); ++part) {
            at /= *part;
            const bool last = std::next(part) == relative.end();
            if (last && member.kind == Member::Kind::File) {
                std::error_code ignored;
                // Does not follow links, so a link at the file's place is not taken for a folder,
                // even when it points to one. A path that does not exist passes.
                const auto status = fs::symlink_status(at, ignored);
                if (fs::is_directory(status)) throw in_the_way(member, at, std::errc::is_a_directory);
            } else if (folders_seen.insert(at.native()).second) {
                std::error_code ignored;
                // Follows links, unlike the test for files, so a link to a folder serves as a
                // folder.
                const auto status = fs::status(at, ignored);
                if (fs::exists(status) && !fs::is_directory(status))
                    throw in_the_way(member, at, std::errc::not_a_directory);
            }
        }
    }
}

// Rebuilds the key of each file member until one matches, so a call costs time linear in the list.
// Folder members are not considered, even when their name equals `relative`.
bool holds_file(const std::vector<Member>& members, const std::filesystem::path& relative) {
    const std::string wanted = comparable_path(relative);
    for (const Member& member : members) {
        if (member.kind == Member::Kind::File && comparable_path(safe_member_path(member.stored_name())) == wanted)
            return true;
    }
    return false;
}

// AES members are known by their method number as well as by the flags, so either sign is enough.
bool is_encrypted(const Member& member) {
    return (member.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || member.method == kMethodAes;
}

// Stored and deflate have no case and come out as "0" and "8"; check_member asks only for methods
// it refuses. Some numbers share a name, which is why the refusal's detail gives the number
// itself.
std::string method_name(std::uint16_t method) {
    switch (method) {
        case 1:
            return "Shrink";
        case 2:
        case 3:
        case 4:
        case 5:
            return "Reduce";
        case 6:
            return "Implode";
        case 9:
            return "Deflate64";
        case 10:
            return "PKWARE Implode";
        case 12:
            return "bzip2";
        case 14:
            return "LZMA";
        case 18:
            return "IBM TERSE";
        case 19:
            return "IBM LZ77";
        case 20:
        case 93:
            return "Zstandard";
        case 95:
            return "XZ";
        case 96:
            return "JPEG";
        case 97:
            return "WavPack";
        case 98:
            return "PPMd";
        default:
            return std::to_string(method);
    }
}

namespace {

// A file member by the hash of its name as the file system compares it: 16
// bytes a member where the name itself would take a hundred or more. Names are
// compared only where hashes meet.
struct HashedFile {
    // Hash of the text key_of gives for the member. check_names looks folder keys up by it, so
    // both must use the same hash over the same key form.
    std::size_t hash;
    // Points into the vector passed to check_names and is valid only as long as that vector is
    // unchanged.
    const Member* member;
};

std::string key_of(const Member& member) { return comparable_path(safe_member_path(member.stored_name())); }

// The member, in archive order, that first repeats another file's name; null when none does.
const Member* first_repeat(std::vector<HashedFile>& files) {
    // Hash and index pairs (7,4), (3,9), (7,2) become (3,9), (7,2), (7,4). Equal hashes thus lie
    // together in archive order, and check_names later relies on the hash order for its binary
    // search.
    std::sort(files.begin(), files.end(), [](const HashedFile& a, const HashedFile& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.member->index < b.member->index;
    });
    const Member* repeat = nullptr;
    for (std::size_t at = 0; at < files.size();) {
        std::size_t end = at + 1;
        while (end < files.size() && files[end].hash == files[at].hash) ++end;
        if (end - at > 1) {
            // Members of one hash in archive order: the first whose name an earlier one has.
            std::vector<std::string> keys;
            // Keys are built again only for runs of two or more, which keeps the usual archive
            // without repeats cheap.
            for (std::size_t i = at; i < end; ++i) {
                std::string key = key_of(*files[i].member);
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                    // Runs come in hash order, not archive order, so the lowest index over all
                    // runs has to be kept. Within a run the first repeat is already the lowest,
                    // hence the break.
                    if (!repeat || files[i].member->index < repeat->index) repeat = files[i].member;
                    break;
                }
                keys.push_back(std::move(key));
            }
        }
        at = end;
    }
    return repeat;
}

// The names' part of check_listing.
void check_names(const std::vector<Member>& members) {
    // Every folder some member is or lies in, as the target file system compares names.
    std::unordered_map<std::string, const Member*> folders;
    std::vector<HashedFile> files;
    files.reserve(members.size());
    const std::hash<std::string> hash;
    // The first member that check_member refuses; members after it cannot be reported.
    std::exception_ptr refused_error;
    const Member* refused = nullptr;
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Skipped) continue;
        const std::filesystem::path relative = safe_member_path(member.stored_name());
        try {
            check_member(member, relative);
        } catch (const ZipError&) {
            // Held back instead of thrown, because an earlier member may repeat a name and must
            // then be reported first.
            refused_error = std::current_exception();
            refused = &member;
            break;
        }
        std::string key;
        for (const auto& part : relative) {
            if (!key.empty()) {
                // For "a/b/c.txt" this records "a" and then "a/b"; the full key goes to files
                // below. emplace keeps the first member that needs a folder, so a second entry for
                // the same folder changes nothing.
                folders.emplace(key, &member);
                key += '/';
            }
            key += comparable_name(part);
        }
        // Links do not reach this point, since check_member has thrown for them.
        if (member.kind == Member::Kind::Directory) {
            folders.emplace(key, &member);
        } else {
            files.push_back({hash(key), &member});
        }
    }
    // first_repeat also sorts files by hash, which the search below needs, so it must run before
    // that search.
    if (const Member* repeat = first_repeat(files); repeat && (!refused || repeat->index < refused->index)) {
        throw refusal(ZipError::Kind::Damaged, "压缩包中有重名的文件", *repeat,
                      "a second member named " + key_of(*repeat));
    }
    // Clashes between a file and a folder are looked for only when no member was refused and no
    // name repeated.
    if (refused_error) std::rethrow_exception(refused_error);
    // Reported at the later of the two members, so that the report does not depend on the maps' order.
    const Member* clash = nullptr;
    for (const auto& [key, folder] : folders) {
        const std::size_t h = hash(key);
        // Finds the first file with the folder's hash; the loop then passes over files that share
        // the hash but not the name.
        auto at = std::lower_bound(files.begin(), files.end(), h,
                                   [](const HashedFile& f, std::size_t value) { return f.hash < value; });
        for (; at != files.end() && at->hash == h; ++at) {
            if (key_of(*at->member) != key) continue;
            // With a file "a" at index 2 and "a/b" at index 7, the folder "a" belongs to member 7,
            // so 7 is reported. Among several clashes the one with the lowest such index wins.
            const Member* later = at->member->index > folder->index ? at->member : folder;
            if (!clash || later->index < clash->index) clash = later;
        }
    }
    if (clash) {
        throw refusal(ZipError::Kind::Damaged, "压缩包中的文件与文件夹同名", *clash,
                      "a file and a folder of the same name");
    }
}

}  // namespace

void check_listing(const Archive& archive, const std::vector<Member>& members) {
    // The order decides the report: a bad name is named before overlapping data.
    check_names(members);
    archive.check_layout(members);
}

}  // namespace velmora::zip
