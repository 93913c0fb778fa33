/*
 * Opens the file, checks the opened descriptor rather than the path, then reads up to one byte
 * past the cap. Checking what is already open means that a file swapped in at the path meanwhile
 * cannot slip past the checks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/fs/small_file.h"
#include "core/text/error_text.h"

namespace velmora {

namespace {

DetailedError failure(const std::string& what, const std::filesystem::path& file, int error) {
    return DetailedError(what + " " + file.u8string() + ": " + system_error_text({error, std::generic_category()}),
                         std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw failure("无法打开文件", file, errno);
    }
    // Closes fd on every return and throw from here on.
    const Descriptor held(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw failure("无法读取文件", file, errno);
    if (!S_ISREG(st.st_mode)) {
        throw DetailedError("不是普通文件: " + file.u8string(), "mode " + std::to_string(st.st_mode & S_IFMT));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        throw DetailedError("文件过大: " + file.u8string(), std::to_string(st.st_size) + " bytes");
    }
    // The extra byte reveals growth after fstat: with max_bytes 10, an eleventh byte read means
    // the file is too large.
    std::string bytes(max_bytes + 1, '\0');
    std::size_t held_bytes = 0;
    while (held_bytes < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + held_bytes, bytes.size() - held_bytes);
        if (got < 0) {
            // A signal interrupted the read before it took any data, so it is tried again.
            if (errno == EINTR) continue;
            throw failure("无法读取文件", file, errno);
        }
        // End of file; a file that shrank since fstat simply gives fewer bytes.
        if (got == 0) break;
        held_bytes += static_cast<std::size_t>(got);
    }
    // It grew while it was read.
    if (held_bytes > max_bytes) throw DetailedError("文件过大: " + file.u8string(), "grew while read");
    bytes.resize(held_bytes);
    return bytes;
}

}  // namespace velmora
