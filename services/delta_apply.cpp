/*
 * Rebuilds installed files from a delta package in two phases. Construction reads the package's
 * index, decodes each file into a temporary beside its target and checks the hashes; commit then
 * renames the temporaries over the targets. A failure while staging, or destruction without a
 * commit, removes the temporaries. Before commit the targets keep their content, though missing
 * folders are created and a file that is already new may get its mode set.
 */
#include "services/delta_apply.h"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/zip_extract.h"

namespace fs = std::filesystem;

namespace velmora::delta {
namespace {

// The content's sha-256 when `file` is a regular file, read in pieces.
// The content's sha-256 (hex) when `file` is a regular file.
std::optional<std::string> current_sha256(const fs::path& file) {
    std::error_code ec;
    // The status is that of the path itself, so a link, like a missing file, gives nullopt.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    try {
        return hex::encode(sha256::of_file(file));
    } catch (const std::runtime_error& e) {
        throw DeltaError(e.what());
    }
}

// Large transfers go in slices: the kernel copies a 1 MiB slice several times
// faster than one call of tens of MiB.
constexpr std::uint64_t kSlice = 1 << 20;

void read_exact(std::ifstream& in, std::uint64_t offset, char* out, std::uint64_t n, const char* what) {
    // A stream left in a failed state by an earlier read would not seek.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    // For 2.5 MiB this makes reads of 1, 1 and 0.5 MiB; a read that comes up short sets the fail
    // state and throws.
    for (std::uint64_t done = 0; done < n; done += kSlice) {
        if (!in.read(out + done, static_cast<std::streamsize>(std::min(kSlice, n - done))))
            throw DeltaError(std::string("cannot read ") + what);
    }
}

void write_all(std::ofstream& out, const char* data, std::uint64_t n, const fs::path& file) {
    for (std::uint64_t done = 0; done < n; done += kSlice) {
        if (!out.write(data + done, static_cast<std::streamsize>(std::min(kSlice, n - done))))
            throw DeltaError("cannot write " + file.u8string());
    }
}

// The target under install_path, with no folder link on the way there that
// could lead the rebuilt file out of the installation.
fs::path target_of(const fs::path& install_path, const std::string& stored) {
    const fs::path relative = zip::safe_member_path(stored);
    if (relative.empty()) throw DeltaError("unusable path " + stored);
    fs::path at = install_path;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        // The last part is the file itself and is left to the check after the loop: for a/b/c,
        // only a and a/b are tested here. A folder that does not exist yet passes, as the
        // constructor creates it.
        if (std::next(it) == relative.end()) break;
        at /= *it;
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) throw DeltaError("the installation's folder " + at.u8string() + " is a link");
        if (fs::exists(status) && !fs::is_directory(status))
            throw DeltaError(at.u8string() + " is in the way of " + stored);
    }
    const fs::path target = install_path / relative;
    std::error_code ec;
    // A link in the target's own place is let through, since the rename in commit replaces the
    // link and does not follow it.
    if (fs::is_directory(fs::symlink_status(target, ec))) throw DeltaError(target.u8string() + " is a folder");
    return target;
}

// Keeps one zstd context and three buffers across files and segments to save allocations, so one
// instance can rebuild only one file at a time.
class Rebuilder {
public:
    Rebuilder() : dctx_(ZSTD_createDCtx(), &ZSTD_freeDCtx) {
        // Raises the window limit, without which zstd refuses frames that need a window larger
        // than its default.
        if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kMaxWindowLog)))
            throw DeltaError("zstd is not available");
    }

    // Writes the segments in index order to temp, hashing the same bytes on the way. Data offsets
    // count from data_start in the package, reference offsets from the start of the old file. On a
    // throw, temp may be left half written for the caller to remove.
    void rebuild(const FileEntry& file, const fs::path& old_file, std::ifstream& package, std::uint64_t data_start,
                 const fs::path& temp) {
        std::ifstream old;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw DeltaError("cannot create " + temp.u8string());
        sha256::Hasher sha;
        for (const Segment& seg : file.segments) {
            data_.resize(static_cast<std::size_t>(seg.data_size));
            read_exact(package, data_start + seg.data_offset, data_.data(), seg.data_size, "the delta package");
            // For a segment that is not compressed, the package bytes are the output as they
            // stand.
            const char* produced = data_.data();
            if (seg.method == Method::Zstd) {
                if (seg.ref_size > 0) {
                    // Opened at the first segment that refers to it, so a file made of new data
                    // alone needs no old file.
                    if (!old.is_open()) {
                        old.open(old_file, std::ios::binary);
                        if (!old) throw DeltaError("cannot read " + old_file.u8string());
                    }
                    ref_.resize(static_cast<std::size_t>(seg.ref_size));
                    read_exact(old, seg.ref_offset, ref_.data(), seg.ref_size, "the old file");
                }
                // Resets only the session: the window limit set in the constructor stays, while
                // the state of a frame that failed earlier is dropped.
                ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
                // A prefix serves for the next frame only, so it is given again for each segment.
                // zstd does not copy it, so ref_ must stay unchanged until the decompression is
                // done.
                if (seg.ref_size > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx_.get(), ref_.data(), ref_.size())))
                    throw DeltaError("zstd refused the reference");
                out_.resize(static_cast<std::size_t>(seg.size));
                const std::size_t n = ZSTD_decompressDCtx(dctx_.get(), out_.data(), out_.size(), data_.data(),
                                                          data_.size());
                // The output buffer has exactly the promised size: a longer frame gives a zstd
                // error, a shorter one a smaller n.
                if (ZSTD_isError(n) || n != seg.size)
                    throw DeltaError("a segment of " + file.path + " is damaged" +
                                     (ZSTD_isError(n) ? std::string(": ") + ZSTD_getErrorName(n) : std::string()));
                produced = out_.data();
            }
            sha.update(produced, static_cast<std::size_t>(seg.size));
            write_all(out, produced, seg.size, temp);
        }
        // Closing flushes what is still buffered, so a full disk may show only here; the state is
        // tested afterwards.
        out.close();
        if (!out) throw DeltaError("cannot write " + temp.u8string());
        if (hex::encode(sha.finish()) != file.new_sha256) throw DeltaError(file.path + " does not check out after rebuilding");
        std::error_code ec;
        fs::permissions(temp, file.executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace, ec);
        if (ec) throw DeltaError("cannot set the mode of " + temp.u8string() + ": " + ec.message());
    }

private:
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx_;
    std::vector<char> data_, ref_, out_;
};

}  // namespace

// The temporary stays in the target's folder, so the rename does not cross file systems: bin/app
// gets bin/.app.delta-new.
fs::path temporary_name(const fs::path& target) {
    return target.parent_path() / fs::u8path("." + target.filename().u8string() + ".delta-new");
}

StagedDelta::StagedDelta(const fs::path& package, const fs::path& install_path) {
    std::uint64_t data_start = 0;
    index_ = read_head(package, data_start);
    std::ifstream in(package, std::ios::binary);
    if (!in) throw DeltaError("cannot open " + package.u8string());
    Rebuilder rebuilder;
    try {
        for (const FileEntry& file : index_.files) {
            const fs::path target = target_of(install_path, file.path);
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) throw DeltaError("cannot create " + target.parent_path().u8string() + ": " + ec.message());
            const fs::path temp = temporary_name(target);
            // Recorded before the rebuild begins, so that the cleanup below also finds a
            // half-written file.
            staged_.push_back({temp, target});
            // The old file is hashed on a thread of its own while it serves as the
            // reference: both read the same pages, and the rebuild needs no verdict
            // until it is done. A rebuild from the wrong file fails or is thrown away.
            auto current = std::async(std::launch::async, [&target] { return current_sha256(target); });
            // The error is held until the old file's hash is known: with a wrong old file, the
            // message about that file is thrown instead of the decoding error it caused.
            std::exception_ptr rebuild_error;
            try {
                rebuilder.rebuild(file, target, in, data_start, temp);
            } catch (const DeltaError&) {
                rebuild_error = std::current_exception();
            }
            // Waits for the hashing thread and rethrows its error, if it had one.
            const auto sha = current.get();
            if (sha && *sha == file.new_sha256) {
                // Already new: an earlier run got this far. Only the mode may still be old.
                fs::remove(temp, ec);
                // Its temporary is gone, so commit must not try to rename it.
                staged_.pop_back();
                fs::permissions(target, file.executable ? fs::perms(0755) : fs::perms(0644),
                                fs::perm_options::replace, ec);
                continue;
            }
            // A missing file has no hash and so differs from an expected one. An entry without an
            // old hash skips this test.
            if (file.old_sha256 && sha != file.old_sha256)
                throw DeltaError(file.path + (sha ? " is not the file the delta was made against"
                                                  : " is missing; the delta needs it"));
            if (rebuild_error) std::rethrow_exception(rebuild_error);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup is
        // done here.
        for (const auto& s : staged_) {
            std::error_code ignored;
            fs::remove(s.temp, ignored);
        }
        staged_.clear();
        throw;
    }
}

StagedDelta::~StagedDelta() {
    if (committed_) return;
    for (const auto& s : staged_) {
        std::error_code ignored;
        fs::remove(s.temp, ignored);
    }
}

void StagedDelta::commit() {
    // Set before the first rename: from here on commit removes the leftovers itself and the
    // destructor does nothing.
    committed_ = true;
    for (const auto& s : staged_) {
        std::error_code ec;
        fs::rename(s.temp, s.target, ec);
        if (ec) {
            // Files already moved stay in place, as their temporary names no longer exist. If the
            // third of five fails, the first two remain new, and a later run recognises them by
            // their hash.
            for (const auto& rest : staged_) {
                std::error_code ignored;
                fs::remove(rest.temp, ignored);
            }
            throw std::runtime_error("cannot move " + s.temp.u8string() + " into place: " + ec.message());
        }
    }
}

}  // namespace velmora::delta
