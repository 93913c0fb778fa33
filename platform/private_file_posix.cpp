/*
 * Replaces a file in one step: the bytes go to a temporary file beside it, are synced, and rename
 * puts them in place, so a reader opening the path finds the old content or the new, not a
 * mixture.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/private_file.h"

namespace velmora {
namespace {
std::runtime_error failure(const std::string& what, const std::filesystem::path& path, int error) {
    return std::runtime_error(what + " " + path.u8string() + ": " + std::strerror(error));
}

// Makes the rename itself last through a crash. The new file is already in place, so failures go
// unreported.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path dir = path.parent_path();
    // The same folder keeps rename within one file system. mkostemp fills in the X's, hence the
    // writable, null-terminated copy.
    std::string pattern = (dir / (path.filename().native() + ".tmp-XXXXXX")).native();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw failure("无法创建临时文件", dir, errno);
    const std::filesystem::path temp(name.data());

    // The error arrives by value, read from errno before close and unlink can change it.
    auto fail = [&](const std::string& what, int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return failure(what, temp, error);
    };
    // mkstemp's mode is subject to the umask; the file must be 0600 whatever it is.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw fail("无法设置文件权限", errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail("无法写入文件", errno);
        }
        // write may take fewer bytes than offered; the loop continues from there.
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw fail("无法写入文件", errno);
    // fail would close fd a second time, so cleanup is written out from here on.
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

}  // namespace velmora
