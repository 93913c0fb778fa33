#include "core/zip/extraction_threads.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "core/zip/zip_extract.h"
#include "core/zip/zip_member_name.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace velmora::zip {
namespace {

// One part of a member path as the file system compares it: without regard to
// case, as on Windows. Empty when the part cannot be compared safely.
std::string comparable_part(const std::filesystem::path& part) {
#ifdef _WIN32
    const std::wstring& wide = part.native();
    // Short 8.3 names ("PROGRA~1") can address another member's file.
    if (wide.find(L'~') != std::wstring::npos) return {};
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                     static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0) return {};
    std::wstring upper(static_cast<std::size_t>(length), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), upper.data(),
                      length, nullptr, nullptr, 0) != length) {
        return {};
    }
    return std::filesystem::path(upper).u8string();
#else
    std::string text = part.native();
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
#endif
}

// Whether two members could touch the same path: the same name (also by case),
// or one member's name the folder of another. Extracting such an archive in
// parallel could end differently from archive order.
// Names are kept as hashes in sorted arrays, 8 bytes a member where a hash set
// takes 40; two names sharing a hash only cost the parallel extraction.
bool names_collide(const std::vector<Member>& members) {
    const std::hash<std::string> hash;
    std::vector<std::size_t> names;
    std::vector<std::size_t> files;
    std::unordered_set<std::size_t> folders;  // every folder some member lies in or is
    names.reserve(members.size());
    files.reserve(members.size());
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Skipped || member.kind == Member::Kind::Link) continue;
        std::string key;
        for (const auto& part : safe_member_path(member.stored_name())) {
            const std::string comparable = comparable_part(part);
            if (comparable.empty()) return true;
            if (!key.empty()) {
                folders.insert(hash(key));
                key += '/';
            }
            key += comparable;
        }
        if (key.empty()) return true;
        names.push_back(hash(key));
        if (member.kind == Member::Kind::File)
            files.push_back(hash(key));
        else
            folders.insert(hash(key));
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return true;
    return std::any_of(files.begin(), files.end(), [&](std::size_t file) { return folders.count(file) != 0; });
}

}  // namespace

unsigned extraction_threads(const std::vector<Member>& members, unsigned max_threads) {
    std::uint64_t bytes = 0;
    unsigned files = 0;
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File) continue;
        bytes += member.size;
        ++files;
    }
    if (max_threads <= 1 || files < 2 || bytes < kParallelMinBytes || names_collide(members)) return 1;
    return std::min({max_threads, files, kMaxExtractionThreads});
}

}  // namespace velmora::zip
