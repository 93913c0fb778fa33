// The delta package's head and index from outside. An input that starts with
// the package's magic is a package file, read as the launcher reads one
// downloaded; any other input is the index's JSON text itself, since mutations
// rarely survive the index's zstd frame. Every index read must also come back
// the same through what the release tool writes.
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "provisioning/delta/delta_package.h"

namespace {
namespace fs = std::filesystem;
namespace delta = velmora::delta;

// A package written again with a data area no larger than this is read back too.
constexpr std::uint64_t kMaxRewrittenData = 64 * 1024;

const fs::path& package_file() {
    static const fs::path file = velmora::fuzz::scratch() / "package.vdelta";
    return file;
}

auto fields(const delta::Segment& s) {
    return std::tie(s.size, s.method, s.data_size, s.ref_offset, s.ref_size, s.data_offset);
}

bool same(const delta::DeltaIndex& a, const delta::DeltaIndex& b) {
    if (a.from_version != b.from_version || a.to_version != b.to_version || a.data_size != b.data_size ||
        a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const delta::FileEntry &x = a.files[i], &y = b.files[i];
        if (x.path != y.path || x.size != y.size || x.executable != y.executable || x.new_sha256 != y.new_sha256 ||
            x.old_sha256 != y.old_sha256 || x.segments.size() != y.segments.size() ||
            x.segment_sha256 != y.segment_sha256)
            return false;
        for (std::size_t j = 0; j < x.segments.size(); ++j)
            if (fields(x.segments[j]) != fields(y.segments[j])) return false;
    }
    return true;
}

void check_written_again(const delta::DeltaIndex& index) {
    delta::DeltaIndex again;
    try {
        again = delta::parse_index(delta::index_json(index));
    } catch (const delta::DeltaError&) {
        velmora::fuzz::fail("the index as written is read back", __FILE__, __LINE__);
    }
    VELMORA_FUZZ_EXPECT(same(index, again));
    if (index.data_size > kMaxRewrittenData) return;
    velmora::fuzz::write_file(package_file(),
                              delta::encode_head(index) + std::string(static_cast<std::size_t>(index.data_size), '\0'));
    std::uint64_t data_start = 0;
    VELMORA_FUZZ_EXPECT(same(index, delta::read_head(package_file(), data_start)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    delta::DeltaIndex index;
    try {
        if (input.compare(0, sizeof delta::kMagic, delta::kMagic, sizeof delta::kMagic) == 0) {
            velmora::fuzz::write_file(package_file(), input);
            std::uint64_t data_start = 0;
            index = delta::read_head(package_file(), data_start);
            VELMORA_FUZZ_EXPECT(data_start >= delta::kHeaderSize && data_start + index.data_size == size);
        } else {
            index = delta::parse_index(input);
        }
    } catch (const delta::DeltaError&) {
        return 0;
    }
    check_written_again(index);
    return 0;
}
