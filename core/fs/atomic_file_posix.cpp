/*
 * Writes files on POSIX systems and flushes them to the disk, either by filling a temporary file
 * and renaming it over the target or by writing the target in place. Both ways share write_all()
 * for the bytes and sync_directory() for the folder entry, and turn a failed step into an
 * exception through failure(). The order is fixed: contents are flushed first, then the name
 * changes, then the folder is flushed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/fs/atomic_file.h"
#include "core/text/error_text.h"

namespace velmora {
namespace {

// The error number is a parameter because clean-up calls such as close and unlink may overwrite
// errno before the message is built.
DetailedError failure(const std::string& what, const std::filesystem::path& path, int error) {
    return DetailedError(what + " " + path.u8string() + ": " + system_error_text({error, std::generic_category()}),
                         std::strerror(error));
}

// A new or renamed entry is a change to the folder, which the file's own fsync need not cover. A
// bare file name has an empty parent path, which here means the current folder.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// 0 once all bytes are written, else the errno of the failed write.
int write_all(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes: if 4096 of 10000 are accepted, the next call
        // starts at offset 4096 with 5904 left. A call interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& bytes, FileAccess access) {
    const bool owner_only = access == FileAccess::owner_only;
    const std::filesystem::path dir = path.parent_path();
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file lies in the target's folder because rename cannot cross file systems.
        temp = dir / (path.filename().native() + ".tmp-" + std::to_string(random()));
        // Through the umask, as any new file (a private one is never wider than 0600, not
        // even for a moment); O_EXCL never reuses someone else's file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
        // Only a name already taken leads to another attempt, with a new random suffix; other
        // errors end the search at once.
        if (fd < 0 && errno != EEXIST) throw failure("无法创建临时文件", temp, errno);
    }
    if (fd < 0) throw failure("无法创建临时文件", temp, EEXIST);

    auto fail = [&](const std::string& what, int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failure(what, temp, error);
    };
    // The umask may have taken the owner's own bits; a private file is 0600 whatever it is.
    if (owner_only && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw fail("无法设置文件权限", errno);
    if (const int error = write_all(fd, bytes)) throw fail("无法写入文件", error);
    // Without this flush before the rename, a crash could leave the new name pointing at
    // incomplete contents.
    if (::fsync(fd) != 0) throw fail("无法写入文件", errno);
    // Some file systems report a delayed write error only at close. The descriptor must not be
    // closed a second time, so this branch does not go through fail().
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw failure("无法写入文件", temp, error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        throw failure("无法替换文件", path, error);
    }
    sync_directory(dir);
}

void write_file_durably(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw failure("无法创建文件", path, errno);
    if (const int error = write_all(fd, bytes)) {
        ::close(fd);
        throw failure("无法写入文件", path, error);
    }
    const int synced = ::fsync(fd);
    const int error = errno;
    // When fsync failed, its saved error wins over whatever close left in errno.
    if (::close(fd) != 0 || synced != 0) throw failure("无法写入文件", path, synced != 0 ? error : errno);
    sync_directory(path.parent_path());
}

void flush_to_disk(const std::filesystem::path& dir) {
#ifdef __linux__
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw failure("无法打开目录", dir, errno);
    // syncfs covers the whole file system that holds dir, so other programs' pending writes are
    // flushed and waited for too.
    const int result = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) throw failure("无法写入磁盘", dir, error);
#else
    (void)dir;
    ::sync();
#endif
}

}  // namespace velmora
