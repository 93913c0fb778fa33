/*
 * Maps a regular file read-only for the object's lifetime. The descriptor is closed before the
 * constructor ends, because a mapping outlives it.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora {

MappedFile::MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error("cannot open " + file.u8string() + ": " + std::strerror(error));
    }
    struct stat st {};
    // open with O_RDONLY also accepts folders, so the type is checked here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot map " + file.u8string() + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // mmap refuses a length of zero; an empty file leaves data_ null, and the destructor then
    // skips munmap.
    if (size_ > 0) {
        void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd, 0);
        // Saved before close can overwrite errno.
        const int error = errno;
        ::close(fd);
        if (at == MAP_FAILED) throw std::runtime_error("cannot map " + file.u8string() + ": " + std::strerror(error));
        data_ = static_cast<const char*>(at);
    } else {
        ::close(fd);
    }
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), static_cast<std::size_t>(size_));
}

}  // namespace velmora
