// The ZIP reader on an archive from outside: the end records, the central
// directory, the member names and the members' data, extracted into a
// scratch folder as an install does.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/zip/zip_archive.h"
#include "core/zip/zip_extract.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using velmora::zip::Member;

// Extraction writes no member past its declared size, so the declared sizes
// bound what one input may put on the disk.
constexpr std::uint64_t kMaxDeclared = 1 << 20;

const fs::path& archive_file() {
    static const fs::path file = velmora::fuzz::scratch() / "archive.zip";
    return file;
}

const fs::path& dest() {
    static const fs::path folder = velmora::fuzz::scratch() / "out";
    return folder;
}

bool lies_under_dest(const fs::path::string_type& target) {
    const fs::path relative = fs::path(target).lexically_relative(dest());
    if (relative.empty()) return false;
    return std::none_of(relative.begin(), relative.end(),
                        [](const fs::path& part) { return part == ".." || part == "." || part.empty(); });
}

// Only the archive and the destination in the scratch folder, and no link under the destination.
bool wrote_only_under_dest() {
    for (const auto& entry : fs::directory_iterator(velmora::fuzz::scratch())) {
        const fs::path name = entry.path().filename();
        if (name != "archive.zip" && name != "out" && name != "home") return false;
    }
    if (!fs::exists(dest())) return true;
    for (const auto& entry : fs::recursive_directory_iterator(dest()))
        if (entry.is_symlink()) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzz::write_file(archive_file(), std::string_view(reinterpret_cast<const char*>(data), size));
    // The members' names lie in their Archive, which is kept while they are looked at.
    std::unique_ptr<velmora::zip::Archive> archive;
    std::vector<Member> members;
    try {
        archive = std::make_unique<velmora::zip::Archive>(archive_file());
        members = archive->members(dest());
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::uint64_t declared = 0;
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Skipped) {
            VELMORA_FUZZ_EXPECT(velmora::zip::target_of(member, dest()).empty());
            continue;
        }
        VELMORA_FUZZ_EXPECT(lies_under_dest(velmora::zip::target_of(member, dest()).native()));
        if (member.kind == Member::Kind::File) declared += std::min(member.size, kMaxDeclared + 1);
    }
    if (declared <= kMaxDeclared) {
        try {
            velmora::zip::extract_all(archive_file(), dest(), 1);
        } catch (const std::runtime_error&) {
        }
        VELMORA_FUZZ_EXPECT(wrote_only_under_dest());
    }
    fs::remove_all(dest());
    return 0;
}
