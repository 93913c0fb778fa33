#include "core/zip/zip_extract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/fs/free_space.h"
#include "core/text/error_text.h"
#include "core/zip/extract_files.h"
#include "core/zip/extraction_threads.h"
#include "core/zip/zip_listing.h"

namespace velmora::zip {

namespace {

using Native = std::filesystem::path::string_type;

// The folder a member's target lies in; empty when the target has no folder part.
Native parent_of(const Native& target) {
#ifdef _WIN32
    const auto separator = target.find_last_of(L"/\\");
#else
    const auto separator = target.rfind('/');
#endif
    return separator == Native::npos ? Native() : target.substr(0, separator);
}

void create_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw ZipError(ZipError::Kind::Unwritable,
                       "无法创建文件夹 " + folder.u8string() + ": " + system_error_text(error), "", error.message());
    }
}

// Every folder is created once, however many members lie in it.
class Folders {
public:
    void create(const Native& folder) {
        if (folder.empty() || created_.count(folder)) return;
        create_folder(folder);
        created_.insert(folder);
    }
    const std::unordered_set<std::filesystem::path::string_type>& created() const { return created_; }

private:
    std::unordered_set<std::filesystem::path::string_type> created_;
};

// Whether every folder from dest down to each of these is a real folder, not a
// link to somewhere else: through a link, two members could meet in one file.
bool only_real_folders(const std::filesystem::path& dest,
                       const std::unordered_set<std::filesystem::path::string_type>& folders) {
    // Every folder is dest joined with a relative path, so the walk up ends where the path is no longer than dest.
    const std::size_t dest_length = dest.native().size();
    std::unordered_set<std::filesystem::path::string_type> checked;
    for (const auto& folder : folders) {
        for (std::filesystem::path at = folder; at.native().size() > dest_length && checked.insert(at.native()).second;
             at = at.parent_path()) {
            std::error_code error;
            const auto status = std::filesystem::symlink_status(at, error);
            if (error || status.type() != std::filesystem::file_type::directory) return false;
        }
    }
    return true;
}

std::size_t file_count(const std::vector<Member>& members) {
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [](const Member& m) { return m.kind == Member::Kind::File; }));
}

void extract_in_order(const Archive& source, const std::filesystem::path& dest, const std::vector<Member>& members,
                      Folders& folders, Writeback writeback) {
    ExtractBuffers buffers(writeback);
    for (const Member& member : members) {
        switch (member.kind) {
            case Member::Kind::Skipped:
            case Member::Kind::Link:
                break;
            case Member::Kind::Directory:
                folders.create(target_of(member, dest).native());
                break;
            case Member::Kind::File: {
                const std::filesystem::path target = target_of(member, dest);
                folders.create(parent_of(target.native()));
                source.extract_to(member, target, buffers);
                break;
            }
        }
    }
}

// Runs `each` for the files on `threads` threads, largest first, each thread
// with its own buffers. The first failure in archive order is the one reported.
template <typename Each>
void on_threads(std::vector<const Member*> files, unsigned threads, Writeback writeback, const Each& each) {
    // Ties in archive order; std::sort, unlike stable_sort, needs no second array of them.
    std::sort(files.begin(), files.end(), [](const Member* a, const Member* b) {
        return a->size != b->size ? a->size > b->size : a->index < b->index;
    });

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::uint64_t failure_index = UINT64_MAX;
    std::exception_ptr failure;
    auto record = [&](std::uint64_t index) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (index < failure_index) {
            failure_index = index;
            failure = std::current_exception();
        }
        failed = true;
    };
    // The directory is shared; each thread has its own buffers. A helper thread
    // that cannot have them leaves its share to the others; the calling thread
    // reports it, since the work would go undone.
    auto work = [&](bool calling) {
        std::unique_ptr<ExtractBuffers> buffers;
        try {
            buffers = std::make_unique<ExtractBuffers>(writeback);
        } catch (...) {
            if (calling) record(0);
            return;
        }
        while (!failed) {
            const std::size_t n = next++;
            if (n >= files.size()) return;
            try {
                each(*files[n], *buffers);
            } catch (...) {
                record(files[n]->index);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            pool.emplace_back(work, false);
        } catch (const std::system_error&) {
            break;  // fewer threads then; the calling one still works
        }
    }
    work(true);
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Folders first, in archive order, then the files spread over the threads.
void extract_in_parallel(const Archive& source, const std::filesystem::path& dest, const std::vector<Member>& members,
                         unsigned threads, Writeback writeback) {
    Folders folders;
    std::vector<const Member*> files;
    files.reserve(file_count(members));
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Directory) {
            folders.create(target_of(member, dest).native());
        } else if (member.kind == Member::Kind::File) {
            folders.create(parent_of(target_of(member, dest).native()));
            files.push_back(&member);
        }
    }
    if (!only_real_folders(dest, folders.created())) {
        extract_in_order(source, dest, members, folders, writeback);
        return;
    }
    on_threads(std::move(files), threads, writeback,
               [&](const Member& member, ExtractBuffers& buffers) { source.extract_member(member, dest, buffers); });
}

// Folder members get their permission bits once everything inside them is
// written (as unzip does), deepest first. The owner keeps reading, writing and
// searching them, so that a later update can still replace what they hold.
void set_folder_modes(const std::vector<Member>& members, const std::filesystem::path& dest) {
    std::vector<const Member*> folders;
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Directory && member.unix_mode != 0) folders.push_back(&member);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Member* a, const Member* b) { return a->target_length > b->target_length; });
    for (const Member* folder : folders) {
        const std::filesystem::path target = target_of(*folder, dest);
        try {
            set_folder_mode(target.c_str(), (folder->unix_mode & 0777) | 0700);
        } catch (const std::system_error& e) {
            throw ZipError(ZipError::Kind::Unwritable,
                           "无法设置权限 " + target.u8string() + ": " + system_error_text(e.code()),
                           std::string(folder->stored_name()), e.code().message());
        }
    }
}

}  // namespace

void check_free_space(const std::vector<Member>& members, const std::filesystem::path& dest, std::uint64_t freed) {
    std::uint64_t declared = 0;
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File) continue;
        declared = member.size > UINT64_MAX - declared ? UINT64_MAX : declared + member.size;
    }
    const auto available = available_space(dest);
    if (!available) return;  // the system cannot say; the writes themselves will fail when it is full
    const std::uint64_t needed = with_margin(declared);
    const std::uint64_t room = *available > UINT64_MAX - freed ? UINT64_MAX : *available + freed;
    if (needed > room) {
        throw ZipError(ZipError::Kind::NoSpace, no_space_text("解压", needed, dest, room), "",
                       std::to_string(needed) + " bytes needed, " + std::to_string(*available) + " available, " +
                           std::to_string(freed) + " to be freed");
    }
}

unsigned default_extraction_threads() { return std::min(usable_cpus(), kMaxExtractionThreads); }

void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest, Writeback writeback) {
    extract_all(archive, dest, default_extraction_threads(), writeback);
}

void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest, unsigned max_threads,
                 Writeback writeback) {
    Archive source(archive);
    const std::vector<Member> members = source.members(dest);
    check_listing(source, members);

    create_folder(dest);
    check_free_space(members, dest);
    const unsigned threads = extraction_threads(members, max_threads);
    if (threads <= 1) {
        Folders folders;
        extract_in_order(source, dest, members, folders, writeback);
    } else {
        extract_in_parallel(source, dest, members, threads, writeback);
    }
    set_folder_modes(members, dest);
}

void prove_all(const Archive& archive, const std::vector<Member>& members, unsigned max_threads) {
    std::vector<const Member*> files;
    files.reserve(file_count(members));
    std::uint64_t bytes = 0;
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File) continue;
        files.push_back(&member);
        bytes += std::min(member.size, UINT64_MAX - bytes);
    }
    // Nothing is written, so no two members can meet: only the amount of work decides.
    unsigned threads = 1;
    if (bytes >= kParallelMinBytes && max_threads > 1)
        threads = static_cast<unsigned>(std::min<std::size_t>({max_threads, files.size(), kMaxExtractionThreads}));
    on_threads(std::move(files), threads, Writeback::Lazy,
               [&](const Member& member, ExtractBuffers& buffers) { archive.prove_member(member, buffers); });
}

void prove_all(const Archive& archive, const std::vector<Member>& members) {
    prove_all(archive, members, default_extraction_threads());
}

}  // namespace velmora::zip
