#include "provisioning/delta/delta_apply.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/crypto/sha256.h"
#include "core/fs/free_space.h"
#include "core/fs/fresh_folder.h"
#include "core/fs/mapped_file.h"
#include "core/fs/tree_removal.h"
#include "core/text/hex.h"
#include "core/zip/extract_files.h"
#include "core/zip/zip_extract.h"
#include "core/zip/zip_member_name.h"
#include "provisioning/delta/move_into_place.h"

namespace fs = std::filesystem;

namespace velmora::delta {
namespace {

// The content's sha-256 when `file` is a regular file, read in pieces.
// Hashing a large file piece by piece through a mapping costs no copy, and
// the memory of one piece at a time.
constexpr std::uint64_t kHashWindow = 64ull << 20;

// Files up to this size are rebuilt on the calling thread alone.
constexpr std::uint64_t kInlineSize = 4ull << 20;

// The sha-256 (hex) of `file` when it is a regular file (a link counts as missing).
std::optional<std::string> current_sha256(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    try {
        const std::uint64_t size = fs::file_size(file);
        sha256::Hasher hasher;
        for (std::uint64_t at = 0; at < size; at += kHashWindow) {
            const MappedFile part(file, at, kHashWindow);
            hasher.update(part.data(), static_cast<std::size_t>(part.size()));
        }
        return hex::encode(hasher.finish());
    } catch (const std::exception& e) {
        throw DeltaError(e.what());
    }
}

// Large transfers go in slices: the kernel copies a 1 MiB slice several times
// faster than one call of tens of MiB.
constexpr std::uint64_t kSlice = 1 << 20;

void read_exact(const zip::InputFile& in, std::uint64_t offset, char* out, std::uint64_t n, const char* what) {
    try {
        for (std::uint64_t done = 0; done < n; done += kSlice) {
            const auto part = static_cast<std::size_t>(std::min(kSlice, n - done));
            if (in.read_at(offset + done, out + done, part) != part)
                throw DeltaError(std::string("cannot read ") + what);
        }
    } catch (const std::system_error& e) {
        throw DeltaError(std::string("cannot read ") + what + ": " + e.what());
    }
}

void write_all(zip::OutputFile& out, const char* data, std::uint64_t n, const fs::path& file) {
    try {
        for (std::uint64_t done = 0; done < n; done += kSlice)
            out.write(data + done, static_cast<std::size_t>(std::min(kSlice, n - done)));
    } catch (const std::system_error& e) {
        throw DeltaError("cannot write " + file.u8string() + ": " + e.what());
    }
}

// Whether every segment of the file is made from a range of its old copy.
bool rebuilt_from_old(const FileEntry& file) {
    return file.old_sha256 &&
           std::all_of(file.segments.begin(), file.segments.end(), [](const Segment& s) { return s.ref_size > 0; });
}

// The target under install_path, with no folder link on the way there that
// could lead the rebuilt file out of the installation.
fs::path target_of(const fs::path& install_path, const std::string& stored) {
    const fs::path relative = zip::safe_member_path(stored);
    if (relative.empty()) throw DeltaError("unusable path " + stored);
    fs::path at = install_path;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        if (std::next(it) == relative.end()) break;
        at /= *it;
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) throw DeltaError("the installation's folder " + at.u8string() + " is a link");
        if (fs::exists(status) && !fs::is_directory(status))
            throw DeltaError(at.u8string() + " is in the way of " + stored);
    }
    fs::path target = install_path / relative;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) throw DeltaError(target.u8string() + " is a folder");
    return target;
}

// A rebuilt segment is hashed on one thread and written on another while the
// next one is decoded: two slots, each free again once both threads are done
// with it. Both take the segments in order.
class SegmentWriter {
public:
    // Without threads (for a file of one small segment, where handing work
    // over would cost more than it saves) put() hashes and writes at once.
    SegmentWriter(zip::OutputFile& out, const fs::path& file, bool threaded) : out_(out), file_(file) {
        if (threaded) {
            hasher_ = std::thread([this] { run(0); });
            writer_ = std::thread([this] { run(1); });
        }
    }
    ~SegmentWriter() {
        if (!hasher_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        hasher_.join();
        writer_.join();
    }

    // Waits until the slot's last bytes are hashed and written; false when that failed.
    bool free(int slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return pending_[slot] == 0 || error_; });
        return !error_;
    }
    void put(int slot, const char* data, std::uint64_t n) {
        if (!hasher_.joinable()) {
            sha_.update(data, static_cast<std::size_t>(n));
            write_all(out_, data, n, file_);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_[slot] = 2;
            for (auto& queue : queues_) queue.push_back({slot, data, n});
        }
        changed_.notify_all();
    }
    // Everything written; the sha-256 (raw) of it. Rethrows a failure of either thread.
    std::string finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return pending_[0] == 0 && pending_[1] == 0; });
        if (error_) std::rethrow_exception(error_);
        return sha_.finish();
    }

private:
    struct Job {
        int slot;
        const char* data;
        std::uint64_t size;
    };
    void run(int role) {
        std::deque<Job>& queue = queues_[role];
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue.empty() || closing_; });
            if (queue.empty()) return;
            const Job job = queue.front();
            const bool skip = static_cast<bool>(error_);
            lock.unlock();
            std::exception_ptr error;
            if (!skip) {
                try {
                    if (role == 0) {
                        sha_.update(job.data, static_cast<std::size_t>(job.size));
                    } else {
                        write_all(out_, job.data, job.size, file_);
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            lock.lock();
            queue.pop_front();
            --pending_[job.slot];
            if (error && !error_) error_ = error;
            changed_.notify_all();
        }
    }

    zip::OutputFile& out_;
    const fs::path& file_;
    sha256::Hasher sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queues_[2];  // the hasher's, the writer's
    int pending_[2] = {0, 0};    // per slot: threads not yet done with it
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread hasher_, writer_;
};

// Turns one segment into the bytes it produces.
class SegmentDecoder {
public:
    SegmentDecoder() : dctx_(ZSTD_createDCtx(), &ZSTD_freeDCtx) {
        if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
            throw DeltaError("zstd is not available");
    }

    // Fills `rebuilt` with the bytes the segment produces.
    void decode(const FileEntry& file, const Segment& seg, const fs::path& old_file, const zip::InputFile& package,
                std::uint64_t data_start, std::vector<char>& rebuilt) {
        rebuilt.resize(static_cast<std::size_t>(seg.size));
        decode_into(file, seg, old_file, package, data_start, rebuilt.data());
    }

    // Writes the seg.size bytes the segment produces at `rebuilt`.
    void decode_into(const FileEntry& file, const Segment& seg, const fs::path& old_file, const zip::InputFile& package,
                     std::uint64_t data_start, char* rebuilt) {
        if (seg.method == Method::Raw) {
            read_exact(package, data_start + seg.data_offset, rebuilt, seg.data_size, "the delta package");
            return;
        }
        data_.resize(static_cast<std::size_t>(seg.data_size));
        read_exact(package, data_start + seg.data_offset, data_.data(), seg.data_size, "the delta package");
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
        std::unique_ptr<MappedFile> ref;
        if (seg.ref_size > 0) {
            // The reference is read where the old file lies mapped: no copy.
            try {
                ref = std::make_unique<MappedFile>(old_file, seg.ref_offset, seg.ref_size);
            } catch (const std::exception& e) {
                throw DeltaError(e.what());
            }
            if (ref->size() != seg.ref_size)
                throw DeltaError("the old " + file.path + " is shorter than the delta's reference");
            if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_.get(), ref->data(), static_cast<std::size_t>(ref->size()))))
                throw DeltaError("zstd refused the reference");
        }
        const std::size_t n =
            ZSTD_decompressDCtx(dctx_.get(), rebuilt, static_cast<std::size_t>(seg.size), data_.data(), data_.size());
        if (ZSTD_isError(n) || n != seg.size)
            throw DeltaError("a segment of " + file.path + " is damaged" +
                             (ZSTD_isError(n) ? std::string(": ") + ZSTD_getErrorName(n) : std::string()));
    }

private:
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx_;
    std::vector<char> data_;
};

// What the threads of a segment-checked rebuild hold at most (the pages of
// the segments being rebuilt and their mapped references), so that applying
// stays well below half a GiB.
constexpr std::uint64_t kParallelMemory = 448ull << 20;
constexpr unsigned kMaxDecoders = 4;

unsigned decoders_for(const FileEntry& file) {
    std::uint64_t largest = 0, per_decoder = 0;
    for (const Segment& seg : file.segments) {
        largest = std::max(largest, seg.size);
        per_decoder = std::max(per_decoder, seg.size + seg.ref_size + (seg.method == Method::Raw ? 0 : seg.data_size));
    }
    // Each thread holds a segment's compressed bytes and its reference, and the
    // pages of the segment it is rebuilding until it is checked.
    const unsigned cpus = zip::usable_cpus();
    const std::uint64_t fit = kParallelMemory > largest ? (kParallelMemory - largest) / per_decoder : 1;
    const std::uint64_t n = std::min<std::uint64_t>({cpus > 1 ? cpus - 1 : 1, kMaxDecoders, fit, file.segments.size()});
    return static_cast<unsigned>(std::max<std::uint64_t>(n, 1));
}

// Rebuilds a file whose every segment carries its digest straight into the
// mapped target: each thread decodes a segment at its place and checks it
// there. The new pages are made on those threads side by side, which is most
// of a large file's time, instead of on one writing thread. False, with
// nothing written, where the file cannot be mapped.
bool rebuild_checked_segments_mapped(const FileEntry& file, const fs::path& old_file, const zip::InputFile& package,
                                     std::uint64_t data_start, zip::OutputFile& out, const fs::path& temp) {
    zip::Mapping target;
    try {
        target = out.map_new(file.size);
    } catch (const std::system_error& e) {
        throw DeltaError("cannot write " + temp.u8string() + ": " + e.what());
    }
    if (!target || target.size() != file.size) return false;
    const std::size_t count = file.segments.size();
    std::vector<std::uint64_t> offsets(count);
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i] = at;
        at += file.segments[i].size;
    }
    if (at != file.size) throw DeltaError(file.path + ": its segments do not add up to its size");
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::exception_ptr error;
    const auto decode = [&] {
        try {
            SegmentDecoder decoder;
            sha256::Hasher sha;
            for (std::size_t i = next++; i < count && !stop; i = next++) {
                const Segment& seg = file.segments[i];
                char* place = reinterpret_cast<char*>(target.data()) + offsets[i];
                decoder.decode_into(file, seg, old_file, package, data_start, place);
                sha.update(place, static_cast<std::size_t>(seg.size));
                if (hex::encode(sha.finish()) != file.segment_sha256[i])
                    throw DeltaError(file.path + " does not check out after rebuilding");
                // The bytes stay in the file; the mapping need not hold them.
                target.release_pages(static_cast<std::size_t>(offsets[i]), static_cast<std::size_t>(seg.size));
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            stop = true;
        }
    };
    const unsigned threads = zip::usable_cpus() > 1 ? decoders_for(file) + 1 : 1;
    std::vector<std::thread> helpers;
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(decode);
    } catch (...) {
        stop = true;
        for (auto& t : helpers) t.join();
        throw;
    }
    decode();
    for (auto& t : helpers) t.join();
    if (error) std::rethrow_exception(error);
    return true;
}

class Rebuilder {
public:
    void rebuild(const FileEntry& file, const fs::path& old_file, const zip::InputFile& package,
                 std::uint64_t data_start, const fs::path& temp) {
        // A new file, never one that is there already and never through a link.
        zip::OutputFile out;
        try {
            if (!out.create_new(temp.c_str())) throw DeltaError(temp.u8string() + " is there already");
        } catch (const std::system_error& e) {
            throw DeltaError("cannot create " + temp.u8string() + ": " + e.what());
        }
        std::optional<std::string> digest;  // of the whole file, where its segments carry none
        // Where the target cannot be mapped, the segments go through one writer
        // and the whole file's digest decides.
        if (!(file.size > kInlineSize && file.checked_by_segment() &&
              rebuild_checked_segments_mapped(file, old_file, package, data_start, out, temp))) {
            SegmentWriter writer(out, temp, file.size > kInlineSize);
            for (std::size_t i = 0; i < file.segments.size(); ++i) {
                const Segment& seg = file.segments[i];
                const int slot = static_cast<int>(i % 2);
                if (!writer.free(slot)) break;
                decoder_.decode(file, seg, old_file, package, data_start, out_[slot]);
                writer.put(slot, out_[slot].data(), seg.size);
            }
            digest = writer.finish();
        }
        try {
            out.set_mode(file.executable ? 0755 : 0644);
            out.close();
        } catch (const std::system_error& e) {
            throw DeltaError("cannot write " + temp.u8string() + ": " + e.what());
        }
        if (digest && hex::encode(*digest) != file.new_sha256)
            throw DeltaError(file.path + " does not check out after rebuilding");
    }

private:
    SegmentDecoder decoder_;
    std::vector<char> out_[2];
};

}  // namespace

fs::path staging_folder(const fs::path& install_path) { return install_path / zip::kStagingFolderName; }

void remove_staging(const fs::path& install_path) { remove_tree(staging_folder(install_path)); }

StagedDelta::StagedDelta(const fs::path& package, const fs::path& install_path)
    : staging_(staging_folder(install_path)) {
    std::uint64_t data_start = 0;
    index_ = read_head(package, data_start);
    // Every rebuilt file lies beside its old one until the commit: all of them must fit at once.
    std::uint64_t rebuilt_bytes = 0;
    for (const FileEntry& file : index_.files) rebuilt_bytes += std::min(file.size, UINT64_MAX - rebuilt_bytes);
    if (const auto available = available_space(install_path); available && with_margin(rebuilt_bytes) > *available)
        throw DeltaError("not enough free space to rebuild: " + std::to_string(with_margin(rebuilt_bytes)) +
                         " bytes needed, " + std::to_string(*available) + " available");
    std::unique_ptr<zip::InputFile> in;
    try {
        in = std::make_unique<zip::InputFile>(package);
    } catch (const std::system_error& e) {
        throw DeltaError("cannot open " + package.u8string() + ": " + e.what());
    }
    Rebuilder rebuilder;
    try {
        // Temporaries live where no member can be: a folder made anew for this run,
        // so that nothing an earlier run or a package left there is taken for one.
        try {
            make_fresh_folder(staging_);
        } catch (const std::exception& e) {
            throw DeltaError(e.what());
        }
        for (std::size_t i = 0; i < index_.files.size(); ++i) {
            const FileEntry& file = index_.files[i];
            const fs::path target = target_of(install_path, file.path);
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) throw DeltaError("cannot create " + target.parent_path().u8string() + ": " + ec.message());
            const fs::path temp = staging_ / std::to_string(i);
            staged_.push_back({temp, target});
            std::exception_ptr rebuild_error;
            try {
                rebuilder.rebuild(file, target, *in, data_start, temp);
            } catch (const DeltaError&) {
                rebuild_error = std::current_exception();
            }
            // A large file rebuilt from references to its old copy that checks out
            // needs no pass over the old copy: no other file gives the new bytes.
            // Otherwise the old copy says whether it is new already or not the one
            // the delta was made against.
            if (!rebuild_error && file.size > kInlineSize && rebuilt_from_old(file)) continue;
            const auto sha = current_sha256(target);
            if (sha && *sha == file.new_sha256) {
                // Already new: an earlier run got this far. Only the mode may still be old.
                fs::remove(temp, ec);
                staged_.pop_back();
                fs::permissions(target, file.executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace,
                                ec);
                continue;
            }
            if (file.old_sha256 && sha != file.old_sha256)
                throw DeltaError(file.path + (sha ? " is not the file the delta was made against"
                                                  : " is missing; the delta needs it"));
            if (rebuild_error) std::rethrow_exception(rebuild_error);
        }
    } catch (...) {
        discard();
        throw;
    }
}

StagedDelta::~StagedDelta() {
    if (!committed_) discard();
}

void StagedDelta::discard() noexcept {
    try {
        remove_tree(staging_);
    } catch (...) {
        // What is left is removed at the start of the next run.
    }
}

void StagedDelta::commit() {
    committed_ = true;
    for (const auto& s : staged_) {
        try {
            move_into_place(s.temp, s.target);
        } catch (const fs::filesystem_error& e) {
            discard();
            throw std::runtime_error("cannot move " + s.temp.u8string() + " into place: " + e.code().message());
        }
    }
    discard();
}

}  // namespace velmora::delta
