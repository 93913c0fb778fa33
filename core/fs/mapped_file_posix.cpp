/*
 * Maps the wanted part of a regular file in the constructor and unmaps it in the destructor. The
 * descriptor is closed on each path, since a mapping outlives it.
 */
#include "core/fs/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velmora {

MappedFile::MappedFile(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw std::runtime_error("cannot open " + file.u8string() + ": " + std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot map " + file.u8string() + ": not a regular file");
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (offset < file_size) {
        // Comparing with the rest of the file avoids offset + length, which could overflow.
        size_ = length < file_size - offset ? length : file_size - offset;
        // mmap needs an aligned offset: offset 70000 with size_ 100 gives start 65536, view_size_
        // 4564 and data_ 4464 bytes into the view.
        const std::uint64_t start = offset - offset % kGranularity;
        view_size_ = offset - start + size_;
        void* at = ::mmap(nullptr, static_cast<std::size_t>(view_size_), PROT_READ, MAP_PRIVATE, fd,
                          static_cast<off_t>(start));
        // Saved first because close may change errno.
        const int error = errno;
        ::close(fd);
        if (at == MAP_FAILED) throw std::runtime_error("cannot map " + file.u8string() + ": " + std::strerror(error));
        view_ = static_cast<const char*>(at);
        data_ = view_ + (offset - start);
    } else {
        ::close(fd);
    }
}

MappedFile::~MappedFile() {
    // Unmaps from view_, not data_, which may lie past the start of the mapping.
    if (view_) ::munmap(const_cast<char*>(view_), static_cast<std::size_t>(view_size_));
}

}  // namespace velmora
