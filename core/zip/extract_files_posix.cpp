/*
 * Does the file work of extraction with POSIX calls: reads at given offsets, exclusive creation of
 * output files, and shared mappings of either. map_file makes the mappings and hands each to a
 * Mapping, which then owns it and stays valid after the descriptor is closed. Failures to open,
 * read or write are thrown as system_error, while a mapping that mmap refuses comes back empty. An
 * output file is created first, then written or mapped, and closed explicitly if errors at closing
 * matter.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "core/zip/extract_files.h"

namespace velmora::zip {

namespace {

// Takes errno as the failed call left it, so no other call may come between the two.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

Mapping::~Mapping() { unmap(); }

// The members start out null, so the assignment finds nothing to unmap.
Mapping::Mapping(Mapping&& other) noexcept { *this = std::move(other); }

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Mapping Mapping::adopt(void* base, std::size_t length, unsigned char* data, std::size_t size, void* section) {
    Mapping mapping;
    mapping.base_ = base;
    mapping.length_ = length;
    mapping.data_ = data;
    mapping.size_ = size;
    // munmap needs only the base and the length, so there is no handle to keep.
    static_cast<void>(section);
    return mapping;
}

void Mapping::unmap() {
    // A null base_ means nothing is owned, as after a move, so each mapping is unmapped once.
    if (base_) ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
}

void Mapping::release_pages() const {
    // For a shared file mapping this only drops the page table entries: a dirty
    // page stays dirty in the page cache and is written back as usual.
    if (base_) ::madvise(base_, length_, MADV_DONTNEED);
}

namespace {

// The start of the page that holds `at`.
unsigned char* page_start(unsigned char* at) { return at - reinterpret_cast<std::uintptr_t>(at) % memory_page_size(); }

}  // namespace

void Mapping::release_pages(std::size_t offset, std::size_t length) const {
    if (!base_ || offset >= size_) return;
    // Only whole pages inside the range: a page it shares with the rest keeps its entry.
    unsigned char* const begin = data_ + offset;
    // The start rounds up and the end rounds down. With 4096-byte pages and data_ on a page
    // boundary, offset 5000 and length 8000 give 8192 to 12288, one page. A range inside a single
    // page leaves from above to, and nothing is released.
    unsigned char* const from = begin == page_start(begin) ? begin : page_start(begin) + memory_page_size();
    unsigned char* const to = page_start(begin + std::min(length, size_ - offset));
    if (from < to) ::madvise(from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

bool Mapping::populate(std::size_t offset, std::size_t length) const {
#ifdef MADV_POPULATE_WRITE
    if (!base_ || offset >= size_) return false;
    // Here the start rounds down, since madvise wants a page boundary and making a neighbour's
    // bytes present does them no harm.
    unsigned char* const from = page_start(data_ + offset);
    unsigned char* const to = data_ + offset + std::min(length, size_ - offset);
    // EINVAL before Linux 5.14; any failure leaves the pages to be faulted in as they are written.
    return ::madvise(from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE) == 0;
#else
    static_cast<void>(offset);
    static_cast<void>(length);
    return false;
#endif
}

bool Mapping::resident(std::size_t offset) const {
    if (!base_ || offset >= size_) return false;
#ifdef __linux__
    // mincore takes a differently typed vector on Linux than on the BSDs and macOS.
    unsigned char in_core = 0;
#else
    char in_core = 0;
#endif
    // One page is asked about, so one byte is filled; its lowest bit tells whether the page is in
    // memory.
    return ::mincore(page_start(data_ + offset), memory_page_size(), &in_core) == 0 && (in_core & 1) != 0;
}

std::size_t memory_page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

namespace {

Mapping map_file(int fd, std::uint64_t offset, std::size_t length, int protection) {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap takes only offsets on a page boundary, so the mapping begins earlier and lead skips the
    // surplus: with 4096-byte pages, offset 10000 gives start 8192 and lead 1808.
    const std::uint64_t start = offset - offset % page;
    const std::size_t lead = static_cast<std::size_t>(offset - start);
    // MAP_SHARED carries writes through to the file; a private mapping would keep them to itself.
    void* base = ::mmap(nullptr, length + lead, protection, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return {};
    return Mapping::adopt(base, length + lead, static_cast<unsigned char*>(base) + lead, length);
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("open");
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        // Saved first because close may change errno. The descriptor is closed here because the
        // destructor does not run when the constructor throws.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "fstat");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read_at(std::uint64_t offset, void* into, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
        // pread leaves the descriptor's position alone, which lets threads share it. It may return
        // less than asked, so the loop goes on until the length is met or 0 marks the end of the
        // file.
        const ssize_t got =
            ::pread(fd_, static_cast<char*>(into) + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("pread");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

Mapping InputFile::map(std::uint64_t offset, std::size_t length) const {
    // Checking offset first keeps size_ - offset from wrapping, and the subtraction avoids an
    // overflow that offset + length could have.
    if (length == 0 || offset > size_ || length > size_ - offset) return {};
    Mapping mapping = map_file(fd_, offset, length, PROT_READ);
    if (mapping) ::madvise(mapping.base_, mapping.length_, MADV_SEQUENTIAL);
    return mapping;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::create_new(const std::filesystem::path::value_type* file) {
    // Read access too: a writable shared mapping needs it.
    fd_ = ::open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    // O_EXCL answers EEXIST for a link too, even one that points nowhere.
    if (errno == EEXIST) return false;
    fail("open");
}

// NOLINTBEGIN(readability-make-member-function-const): these change the file behind the descriptor
void OutputFile::write(const void* data, std::size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        // write may take only part of the data, so the rest is offered again from where it
        // stopped.
        const ssize_t put = ::write(fd_, at, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        at += put;
        length -= static_cast<std::size_t>(put);
    }
}

Mapping OutputFile::map_new(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return {};
#ifdef __linux__
    // Mode 0 also extends the file to size. Without that the mapping would reach past the end of
    // the file, where touching a page raises SIGBUS.
    if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
        fail("fallocate");
    }
#else
    // posix_fallocate returns its error and does not set errno, so fail() cannot be used.
    const int error = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    if (error == EINVAL || error == EOPNOTSUPP) return {};
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_fallocate");
#endif
    Mapping mapping = map_file(fd_, 0, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE);
    // Nothing is to be read ahead of the writes: every page is written whole.
    if (mapping) ::madvise(mapping.base_, mapping.length_, MADV_RANDOM);
    return mapping;
}

void OutputFile::set_mode(std::uint32_t mode) {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) fail("fchmod");
}

void OutputFile::start_writeback() {
#ifdef __linux__
    // Only a hint: a failure here leaves the data to the later flush.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}
// NOLINTEND(readability-make-member-function-const)

void OutputFile::close() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again after a
    // throw, when it may already belong to another file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("close");
}

std::string comparable_name(const std::filesystem::path& part) { return part.native(); }

void set_folder_mode(const std::filesystem::path::value_type* folder, std::uint32_t mode) {
    // The mode is changed through the opened descriptor, so it lands on the very folder that
    // passed the O_NOFOLLOW check.
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("open");
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "fchmod");
    }
    ::close(fd);
}

unsigned usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // hardware_concurrency may answer 0 when the count is unknown.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace velmora::zip
