#include "platform/zip_extract.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace velmora::zip {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeSymlink = 0120000;
constexpr std::size_t kReadPiece = 64 * 1024;

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

bool ends_with_separator(const std::string& name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// More threads than this mostly wait on the disk.
constexpr unsigned kMaxThreads = 8;
// Below this much data, starting threads and opening the archive again costs more than it saves.
constexpr std::uint64_t kParallelMinBytes = 8ull * 1024 * 1024;

// One part of a member path as the file system compares it: without regard to
// case, as on Windows. Empty when the part cannot be compared safely.
std::string comparable_part(const std::filesystem::path& part) {
#ifdef _WIN32
    const std::wstring& wide = part.native();
    // Short 8.3 names ("PROGRA~1") can address another member's file.
    if (wide.find(L'~') != std::wstring::npos) return {};
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr, 0);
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
bool names_collide(const std::vector<Member>& members) {
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> folders;  // every folder some member lies in or is
    std::vector<std::string> files;
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Skipped) continue;
        std::string key;
        for (const auto& part : safe_member_path(member.stored_name)) {
            const std::string comparable = comparable_part(part);
            if (comparable.empty()) return true;
            if (!key.empty()) {
                folders.insert(key);
                key += '/';
            }
            key += comparable;
        }
        if (key.empty() || !names.insert(key).second) return true;
        if (member.kind == Member::Kind::File)
            files.push_back(std::move(key));
        else
            folders.insert(std::move(key));
    }
    for (const std::string& file : files) {
        if (folders.count(file)) return true;
    }
    return false;
}

// Whether every folder from dest down to each of these is a real folder, not a
// link to somewhere else: through a link, two members could meet in one file.
bool only_real_folders(const std::filesystem::path& dest, const std::set<std::filesystem::path>& folders) {
    // Every folder is dest joined with a relative path, so the walk up ends where the path is no longer than dest.
    const std::size_t dest_length = dest.native().size();
    std::set<std::filesystem::path> checked;
    for (const auto& folder : folders) {
        for (std::filesystem::path at = folder; at.native().size() > dest_length && checked.insert(at).second;
             at = at.parent_path()) {
            std::error_code error;
            const auto status = std::filesystem::symlink_status(at, error);
            if (error || status.type() != std::filesystem::file_type::directory) return false;
        }
    }
    return true;
}

void extract_in_order(Archive& source, const std::vector<Member>& members) {
    for (const Member& member : members) {
        switch (member.kind) {
            case Member::Kind::Skipped:
                break;
            case Member::Kind::Directory:
                std::filesystem::create_directories(member.target);
                break;
            case Member::Kind::File:
                std::filesystem::create_directories(member.target.parent_path());
                source.extract_member(member);
                break;
        }
    }
}

// Folders first, in archive order, then the files spread over the threads,
// largest first. The first failure in archive order is the one reported.
void extract_in_parallel(Archive& source, const std::filesystem::path& archive, const std::filesystem::path& dest,
                         const std::vector<Member>& members, unsigned threads) {
    std::set<std::filesystem::path> folders;
    std::vector<const Member*> files;
    for (const Member& member : members) {
        if (member.kind == Member::Kind::Directory) {
            std::filesystem::create_directories(member.target);
            folders.insert(member.target);
        } else if (member.kind == Member::Kind::File) {
            const std::filesystem::path parent = member.target.parent_path();
            std::filesystem::create_directories(parent);
            folders.insert(parent);
            files.push_back(&member);
        }
    }
    if (!only_real_folders(dest, folders)) {
        extract_in_order(source, members);
        return;
    }
    std::stable_sort(files.begin(), files.end(), [](const Member* a, const Member* b) { return a->size > b->size; });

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
    auto work = [&](Archive& reader) {
        while (!failed) {
            const std::size_t n = next++;
            if (n >= files.size()) return;
            try {
                reader.extract_member(*files[n]);
            } catch (...) {
                record(files[n]->index);
            }
        }
    };
    // One handle per thread, since libzip's are not shared; opened here, one after
    // another, because opening touches process-wide state (the time zone).
    std::vector<std::unique_ptr<Archive>> readers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            readers.push_back(std::make_unique<Archive>(archive));
        } catch (const std::exception&) {
            break;  // fewer threads then; the calling one still works
        }
    }
    std::vector<std::thread> pool;
    for (auto& reader : readers) {
        try {
            pool.emplace_back([&work, &reader] { work(*reader); });
        } catch (const std::system_error&) {
            break;
        }
    }
    work(source);
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Room for the folders, the file system's own blocks and a file being replaced
// while its old copy still takes room.
std::uint64_t space_margin(std::uint64_t declared) { return declared / 16 + 4 * 1024 * 1024; }

}  // namespace

void check_free_space(const std::vector<Member>& members, const std::filesystem::path& dest) {
    std::uint64_t declared = 0;
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File) continue;
        declared = member.size > UINT64_MAX - declared ? UINT64_MAX : declared + member.size;
    }
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(dest, error);
    if (error) return;  // the system cannot say; the writes themselves will fail when it is full
    const std::uint64_t needed = declared > UINT64_MAX - space_margin(declared) ? UINT64_MAX : declared + space_margin(declared);
    if (needed > space.available) {
        auto mb = [](std::uint64_t bytes) {
            return std::to_string(bytes / (1024 * 1024)) + "." + std::to_string(bytes % (1024 * 1024) * 10 / (1024 * 1024));
        };
        throw std::runtime_error("磁盘空间不足: 解压需要 " + mb(needed) + " MB，" + dest.u8string() + " 所在的磁盘只有 " +
                                 mb(space.available) + " MB 可用");
    }
}

Archive::Archive(const std::filesystem::path& file) : file_(file) {
    int error = 0;
    // libzip takes UTF-8 names on every system.
    archive_ = zip_open(file.u8string().c_str(), ZIP_RDONLY, &error);
    if (!archive_) {
        throw std::runtime_error("压缩包已损坏或无法读取: " + file.u8string() + " (" + zip_error_text(error) + ")");
    }
}

Archive::~Archive() {
    if (archive_) zip_discard(archive_);
}

std::vector<Member> Archive::members(const std::filesystem::path& dest) const {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) throw std::runtime_error("压缩包无法读取: " + file_.u8string());
    std::vector<Member> result;
    result.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
            throw std::runtime_error("压缩包已损坏: " + file_.u8string() + " (" + zip_strerror(archive_) + ")");
        }
        Member member;
        member.index = index;
        member.stored_name = stat.name;
        member.size_known = (stat.valid & ZIP_STAT_SIZE) != 0;
        if (!member.size_known) {
            throw std::runtime_error("压缩包已损坏: " + file_.u8string() + " (" + member.stored_name + " 没有声明大小)");
        }
        member.size = stat.size;

        std::uint32_t file_type = 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            const std::uint32_t mode = attributes >> 16;
            file_type = mode & kTypeMask;
            member.unix_mode = mode & 0777;
        }

        const std::filesystem::path relative = safe_member_path(member.stored_name);
        if (relative.empty() || file_type == kTypeSymlink) {
            // Nothing is left of the name, or it is a link: links are never created.
            member.kind = Member::Kind::Skipped;
        } else {
            member.target = dest / relative;
            member.kind = (ends_with_separator(member.stored_name) || file_type == kTypeDirectory)
                              ? Member::Kind::Directory
                              : Member::Kind::File;
        }
        result.push_back(std::move(member));
    }
    return result;
}

void Archive::extract_member(const Member& member) {
    const std::string where = member.stored_name;
    std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(archive_, member.index, 0));
    if (!in) {
        throw std::runtime_error("无法解压 " + where + ": " + zip_strerror(archive_));
    }

    // A link or a read-only file in the way is replaced, not written through.
    std::error_code ignored;
    const auto existing = std::filesystem::symlink_status(member.target, ignored);
    if (std::filesystem::is_symlink(existing) || std::filesystem::is_regular_file(existing)) {
        std::filesystem::remove(member.target, ignored);
    }

    std::ofstream out(member.target, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int error = errno;
        throw std::runtime_error("无法写入 " + member.target.u8string() + ": " + std::strerror(error));
    }
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), buffer.get(), kReadPiece);
        if (got < 0) {
            throw std::runtime_error("压缩包已损坏: " + where + " (" + zip_file_strerror(in.get()) + ")");
        }
        if (got == 0) break;
        // A member that inflates past its declared size is stopped before the excess reaches the disk.
        if (static_cast<std::uint64_t>(got) > member.size - total) {
            out.close();
            throw std::runtime_error("压缩包已损坏: " + where + " 解压后超过声明的大小 " + std::to_string(member.size) +
                                     " bytes");
        }
        out.write(buffer.get(), static_cast<std::streamsize>(got));
        if (!out) throw std::runtime_error("无法写入 " + member.target.u8string());
        total += static_cast<std::uint64_t>(got);
    }
    out.close();
    if (!out) throw std::runtime_error("无法写入 " + member.target.u8string());
    if (total != member.size) {
        throw std::runtime_error("压缩包已损坏: " + where + " 长度不符");
    }
    const int closed = zip_fclose(in.release());
    if (closed != 0) {
        throw std::runtime_error("压缩包已损坏: " + where + " (" + zip_error_text(closed) + ")");
    }
#ifndef _WIN32
    if (member.unix_mode != 0) {
        std::error_code error;
        std::filesystem::permissions(member.target, static_cast<std::filesystem::perms>(member.unix_mode),
                                     std::filesystem::perm_options::replace, error);
        if (error) {
            throw std::runtime_error("无法设置权限 " + member.target.u8string() + ": " + error.message());
        }
    }
#endif
}

unsigned extraction_threads(const std::vector<Member>& members, unsigned max_threads) {
    std::uint64_t bytes = 0;
    unsigned files = 0;
    for (const Member& member : members) {
        if (member.kind != Member::Kind::File) continue;
        bytes += member.size;
        ++files;
    }
    if (max_threads <= 1 || files < 2 || bytes < kParallelMinBytes || names_collide(members)) return 1;
    return std::min({max_threads, files, kMaxThreads});
}

unsigned default_extraction_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min(cores, kMaxThreads);
}

void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest) {
    extract_all(archive, dest, default_extraction_threads());
}

void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest, unsigned max_threads) {
    Archive source(archive);
    const std::vector<Member> members = source.members(dest);

    std::filesystem::create_directories(dest);
    check_free_space(members, dest);
    const unsigned threads = extraction_threads(members, max_threads);
    if (threads <= 1) {
        extract_in_order(source, members);
    } else {
        extract_in_parallel(source, archive, dest, members, threads);
    }
}

}  // namespace velmora::zip
