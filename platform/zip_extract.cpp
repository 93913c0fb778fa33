#include "platform/zip_extract.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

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

}  // namespace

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
        member.size = member.size_known ? stat.size : 0;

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
        out.write(buffer.get(), static_cast<std::streamsize>(got));
        if (!out) throw std::runtime_error("无法写入 " + member.target.u8string());
        total += static_cast<std::uint64_t>(got);
    }
    out.close();
    if (!out) throw std::runtime_error("无法写入 " + member.target.u8string());
    if (member.size_known && total != member.size) {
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

void extract_all(const std::filesystem::path& archive, const std::filesystem::path& dest) {
    Archive source(archive);
    const std::vector<Member> members = source.members(dest);
    if (members.empty()) throw std::runtime_error("压缩包中没有任何文件: " + archive.u8string());

    std::filesystem::create_directories(dest);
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

}  // namespace velmora::zip
