/*
 * Builds a binary delta package that turns the changed files of one tree into those of another.
 * make_delta_package takes each changed file, has plan_segments cut it and choose the old bytes
 * each segment may refer to, and tries the possible encodings with Compressor. Segment data goes
 * to a temporary file while the index grows in memory, because the head that precedes the data
 * needs sizes and hashes known only afterwards. Input that cannot be read throws InputError;
 * failures of zstd or of writing throw std::runtime_error.
 */
#include "tools/release/delta_builder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/crypto/sha256.h"
#include "core/text/hex.h"
#include "provisioning/delta/delta_package.h"
#include "release/release_names.h"

namespace fs = std::filesystem;

namespace velmora::release {
namespace {

constexpr int kLevel = 9;

// Chunk boundaries: a gear hash over the last 64 bytes, 8 KiB apart on average.
constexpr std::uint64_t kMinChunk = 2048, kMaxChunk = 65536;
// A boundary needs the top 13 bits of the hash to be zero, a chance of 1 in 2^13 = 8192 at each
// byte.
constexpr int kBoundaryBits = 13;

// In the match lists of plan_segments, offset is a place in the old file, size comes from the new
// file's chunk and hash is left 0.
struct Chunk {
    std::uint64_t offset = 0, size = 0, hash = 0;
};

// One 64-bit value for each byte value, built on first use and then shared. Other values would
// move the chunk boundaries, and with them the reference windows that are chosen.
const std::array<std::uint64_t, 256>& gear_table() {
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> t{};
        std::uint64_t s = 0x9e3779b97f4a7c15ull;  // splitmix64: fixed, so boundaries never move between builds
        for (auto& v : t) {
            s += 0x9e3779b97f4a7c15ull;
            std::uint64_t z = s;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            v = z ^ (z >> 31);
        }
        return t;
    }();
    return table;
}

std::uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    if (ec) throw InputError("cannot read " + file.u8string() + ": " + ec.message());
    return n;
}

// The chunks cover the file in order, without gaps or overlap; an empty file has none. Only 1 MiB
// of the file is in memory at a time.
std::vector<Chunk> chunks_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw InputError("cannot read " + file.u8string());
    const auto& gear = gear_table();
    constexpr std::uint64_t fnv_offset = 1469598103934665603ull, fnv_prime = 1099511628211ull;
    std::vector<Chunk> chunks;
    std::vector<char> buffer(1 << 20);
    std::uint64_t g = 0, h = fnv_offset, start = 0, length = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(buffer[i]);
            // Each step shifts older bytes up by one bit, so a byte has left g 64 steps later. g
            // restarts with each chunk, but no boundary is accepted before 2048 bytes, so the hash
            // test depends on the last 64 bytes and not on where the chunk began.
            g = (g << 1) + gear[b];
            h = (h ^ b) * fnv_prime;
            ++length;
            // A long run of one byte gives the same g from its 64th byte on, so a boundary might
            // never come; kMaxChunk forces a cut there.
            if ((length >= kMinChunk && (g >> (64 - kBoundaryBits)) == 0) || length >= kMaxChunk) {
                chunks.push_back({start, length, h ^ length});
                start += length;
                length = 0;
                g = 0;
                h = fnv_offset;
            }
        }
    }
    // A short last read sets eof and fail, which is the normal end of the loop; only bad means a
    // read error.
    if (in.bad()) throw InputError("cannot read " + file.u8string());
    // The tail after the last boundary may be shorter than kMinChunk.
    if (length > 0) chunks.push_back({start, length, h ^ length});
    return chunks;
}

// [lo, hi) with the margin on both sides, at most kReferenceSize bytes, inside [0, total).
std::pair<std::uint64_t, std::uint64_t> widen(std::uint64_t lo, std::uint64_t hi, std::uint64_t total) {
    // Returns offset and size, not offset and end. For lo = 64 MiB, hi = 96 MiB and total = 80
    // MiB, width is 34 MiB and extra 2 MiB, so start is 63 MiB; end is cut to 80 MiB and start
    // moves back to 46 MiB, which keeps the full width: {46 MiB, 34 MiB}.
    const std::uint64_t width = std::min(kReferenceSize, hi - lo + 2 * kReferenceMargin);
    const std::uint64_t extra = width - std::min(width, hi - lo);
    std::uint64_t start = lo > extra / 2 ? lo - extra / 2 : 0;
    const std::uint64_t end = std::min(total, start + width);
    start = end > width ? end - width : 0;
    return {start, end - start};
}

// The reference window holding the most matched bytes: matches sorted by
// old offset, and a sliding window no wider than the reference limit.
std::pair<std::uint64_t, std::uint64_t> best_window(std::vector<Chunk>& matches, std::uint64_t total) {
    // Size breaks ties so that the order, and thus the chosen window, does not depend on how the
    // sort treats equal offsets.
    std::sort(matches.begin(), matches.end(), [](const Chunk& a, const Chunk& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    std::size_t best_i = 0, best_j = 0, i = 0;
    std::uint64_t best = 0, covered = 0;
    for (std::size_t j = 0; j < matches.size(); ++j) {
        covered += matches[j].size;
        // The span stays within 46 MiB, which leaves room for the two margins of 1 MiB. A chunk is
        // at most 64 KiB, so i stops at j at the latest.
        while (matches[j].offset + matches[j].size - matches[i].offset > kReferenceSize - 2 * kReferenceMargin)
            covered -= matches[i++].size;
        // The strict comparison keeps the first of several equally good windows. matches must not
        // be empty, since the return below reads its elements.
        if (covered > best) {
            best = covered;
            best_i = i;
            best_j = j;
        }
    }
    return widen(matches[best_i].offset, matches[best_j].offset + matches[best_j].size, total);
}

std::string file_sha256_hex(const fs::path& file) {
    try {
        return hex::encode(sha256::of_file(file));
    } catch (const std::runtime_error& e) {
        // Rethrown as InputError so that an unreadable tree file ends the tool with the status for
        // wrong input.
        throw InputError(e.what());
    }
}

void read_range(std::ifstream& in, const fs::path& file, std::uint64_t offset, std::vector<char>& out,
                std::uint64_t n) {
    out.resize(static_cast<std::size_t>(n));
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    // A short read is an error too, for instance when the file shrank after it was planned. A
    // stream that failed to open also ends up here, since the seek and the read fail on it.
    if (!in.read(out.data(), static_cast<std::streamsize>(n))) throw InputError("cannot read " + file.u8string());
}

// The smallest power of two that holds the bytes, limited to kMaxWindowLog. A 32 MiB segment with
// a 48 MiB reference needs 80 MiB, which asks for 27 (128 MiB).
int window_log_for(std::uint64_t bytes) {
    int log = 10;  // zstd's smallest window
    while (log < delta::kMaxWindowLog && (1ull << log) < bytes) ++log;
    return log;
}

// One zstd context serves all segments of a package, which saves allocating it again for each
// frame.
class Compressor {
public:
    Compressor() : cctx_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {
        if (!cctx_) throw std::runtime_error("zstd is not available");
    }

    // The frame's size in dst, or 0 when it would not be smaller than `capacity`.
    std::size_t compress(std::vector<char>& dst, std::size_t capacity, const std::vector<char>& src,
                         const std::vector<char>* ref) {
        ZSTD_CCtx* c = cctx_.get();
        // Drops the parameters and any prefix of the previous call, so a frame without a reference
        // cannot inherit settings from one that had it.
        ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kLevel));
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1));
        if (ref) {
            // The window must reach from the end of the segment back to the start of its reference.
            check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log_for(ref->size() + src.size())));
            check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
            // zstd keeps only a pointer to the prefix and uses it for this one frame, so ref must
            // stay unchanged until ZSTD_compress2 returns. The reader needs the same bytes to
            // decode the frame.
            check(ZSTD_CCtx_refPrefix(c, ref->data(), ref->size()));
        }
        dst.resize(capacity);
        const std::size_t n = ZSTD_compress2(c, dst.data(), capacity, src.data(), src.size());
        if (ZSTD_isError(n)) {
            // Running out of room is an expected result here: it tells the caller to keep the
            // encoding it already has. A finished frame is never 0 bytes long, so 0 is
            // unambiguous.
            if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return 0;
            throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
        }
        return n;
    }

private:
    static void check(std::size_t r) {
        if (ZSTD_isError(r)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(r));
    }
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx_;
};

bool is_executable(const fs::path& p) {
    std::error_code ec;
    auto perms = fs::status(p, ec).permissions();
    // Any one of the three execute bits is enough; a file whose status cannot be read counts as
    // not executable.
    return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

void write_all(std::ofstream& out, const char* data, std::size_t n, const fs::path& file) {
    out.write(data, static_cast<std::streamsize>(n));
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

}  // namespace

std::vector<SegmentPlan> plan_segments(const fs::path& old_file, const fs::path& new_file) {
    const std::uint64_t new_size = size_of(new_file);
    const std::uint64_t old_size = old_file.empty() ? 0 : size_of(old_file);
    std::vector<SegmentPlan> plan;
    // A file of 100 MiB becomes segments of 32, 32, 32 and 4 MiB. An empty file makes piece 0, but
    // then the loop below does not run and the plan stays empty.
    const std::uint64_t piece = new_size <= kWholeFileLimit ? new_size : kSegmentSize;
    for (std::uint64_t at = 0; at < new_size; at += piece) plan.push_back({at, std::min(piece, new_size - at), 0, 0});
    if (old_size == 0 || plan.empty()) return plan;
    if (plan.size() == 1 && old_size <= delta::kMaxReferenceSize) {
        plan[0].ref_size = old_size;
        return plan;
    }
    // The whole old file fits one reference, so there is no need to search for matching chunks.
    if (old_size <= kReferenceSize) {
        for (auto& seg : plan) seg.ref_size = old_size;
        return plan;
    }

    std::unordered_map<std::uint64_t, std::uint64_t> old_at;  // chunk hash -> first offset
    // emplace keeps the first offset when the old file repeats a chunk. Matches rest on the hash
    // alone; a collision could only choose a less useful reference, since the segment's real bytes
    // are what gets compressed.
    for (const Chunk& c : chunks_of(old_file)) old_at.emplace(c.hash, c.offset);
    std::vector<std::vector<Chunk>> matches(plan.size());
    for (const Chunk& c : chunks_of(new_file)) {
        auto it = old_at.find(c.hash);
        // A chunk counts for the segment in which it starts, even if it runs on into the next one.
        if (it != old_at.end()) matches[c.offset / piece].push_back({it->second, c.size, 0});
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        auto& seg = plan[i];
        // Nothing found again: the old bytes at the same place are the best guess.
        auto window =
            matches[i].empty() ? widen(seg.offset, seg.offset + seg.size, old_size) : best_window(matches[i], old_size);
        seg.ref_offset = window.first;
        seg.ref_size = window.second;
    }
    return plan;
}

PackageResult make_delta_package(const fs::path& old_tree, const fs::path& new_tree, const std::string& from,
                                 const std::string& to, const fs::path& releases_dir) {
    if (!is_release_version(from) || !is_release_version(to))
        throw InputError("versions must be dotted decimal numbers such as 1.0.0");
    if (from == to) throw InputError("a delta needs two different versions");
    const auto changed = changed_files(old_tree, new_tree);
    if (changed.empty())
        throw InputError("no file differs between " + old_tree.u8string() + " and " + new_tree.u8string() +
                         ": no delta is needed");
    std::error_code ec;
    fs::create_directories(releases_dir, ec);
    if (ec)
        throw std::runtime_error("cannot create the releases folder " + releases_dir.u8string() + ": " + ec.message());

    PackageResult result;
    result.file = releases_dir / fs::u8path(delta_package_name(from, to));
    // Holds the segment data until the head can be written.
    const fs::path data_file = releases_dir / fs::u8path("." + delta_package_name(from, to) + ".data");
    // Removes the temporary file on every way out, exceptions included. It is declared before the
    // streams and so destroyed after them, when the file is closed again.
    struct RemoveData {
        fs::path file;
        ~RemoveData() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } remove_data{data_file};

    delta::DeltaIndex index;
    index.from_version = from;
    index.to_version = to;
    {
        std::ofstream data(data_file, std::ios::binary | std::ios::trunc);
        if (!data) throw std::runtime_error("cannot create " + data_file.u8string());
        Compressor compressor;
        std::vector<char> segment, ref, with_ref, alone;
        for (const auto& rel : changed) {
            const fs::path new_file = new_tree / fs::u8path(rel), old_file = old_tree / fs::u8path(rel);
            // False when the old tree lacks the file; the entry then gets no old hash and its
            // segments no reference.
            const bool has_old = fs::is_regular_file(old_file, ec);
            delta::FileEntry entry;
            entry.path = rel;
            entry.size = size_of(new_file);
            entry.executable = is_executable(new_file);
            if (has_old) entry.old_sha256 = file_sha256_hex(old_file);

            std::ifstream new_in(new_file, std::ios::binary), old_in;
            if (!new_in) throw InputError("cannot read " + new_file.u8string());
            if (has_old) old_in.open(old_file, std::ios::binary);
            // sha runs over the whole new file, which works because the plan lists segments in
            // file order. segment_sha is finished after each segment and used again, so it relies
            // on finish() starting it afresh.
            sha256::Hasher sha, segment_sha;
            for (const SegmentPlan& p : plan_segments(has_old ? old_file : fs::path(), new_file)) {
                read_range(new_in, new_file, p.offset, segment, p.size);
                sha.update(segment.data(), segment.size());
                segment_sha.update(segment.data(), segment.size());
                delta::Segment seg;
                seg.size = p.size;
                // Raw is the starting point; each attempt below gets the best size so far as its
                // capacity. If a 32 MiB segment shrinks to 5 MiB against its reference, the frame
                // without one has 5 MiB of room, and a result of 0 leaves the first frame in
                // place.
                seg.method = delta::Method::Raw;
                seg.data_size = p.size;
                const char* bytes = segment.data();
                if (p.ref_size > 0) {
                    read_range(old_in, old_file, p.ref_offset, ref, p.ref_size);
                    if (std::size_t n = compressor.compress(with_ref, segment.size(), segment, &ref)) {
                        seg.method = delta::Method::Zstd;
                        seg.data_size = n;
                        seg.ref_offset = p.ref_offset;
                        seg.ref_size = p.ref_size;
                        bytes = with_ref.data();
                    }
                }
                if (std::size_t n =
                        compressor.compress(alone, static_cast<std::size_t>(seg.data_size), segment, nullptr)) {
                    seg.method = delta::Method::Zstd;
                    seg.data_size = n;
                    seg.ref_offset = seg.ref_size = 0;
                    // The two frames need separate buffers, because bytes may still point into
                    // with_ref while alone is being filled.
                    bytes = alone.data();
                }
                // Written in the same order as the index lists the segments, and before the next
                // round reuses the buffers.
                write_all(data, bytes, static_cast<std::size_t>(seg.data_size), data_file);
                entry.segments.push_back(seg);
                entry.segment_sha256.push_back(hex::encode(segment_sha.finish()));
            }
            entry.new_sha256 = hex::encode(sha.finish());
            index.files.push_back(std::move(entry));
        }
        // Closing flushes the rest, so the check below sees late write errors, and the file is
        // complete before it is read back.
        data.close();
        if (!data) throw std::runtime_error("cannot write " + data_file.u8string());
    }

    std::ofstream out(result.file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + result.file.u8string());
    const std::string head = delta::encode_head(index);
    write_all(out, head.data(), head.size(), result.file);
    std::ifstream data(data_file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (data) {
        data.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short, so gcount and not the buffer size says how much to
        // write.
        write_all(out, buffer.data(), static_cast<std::size_t>(data.gcount()), result.file);
    }
    out.close();
    if (data.bad() || !out) throw std::runtime_error("cannot write " + result.file.u8string());
    result.files = index.files.size();
    result.size = fs::file_size(result.file);
    return result;
}

}  // namespace velmora::release
