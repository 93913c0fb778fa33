#pragma once
// The file operations extraction makes for every member, kept to as few system
// calls as the platform allows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::zip {

// A stretch of a file mapped into memory: read-only from an InputFile,
// writable from an OutputFile (whose data then goes to the file).
class Mapping {
public:
    Mapping() = default;
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Gives the pages touched so far back to the system; their bytes stay in
    // the file and are read again when touched. Safe while another thread uses
    // the mapping, which keeps the memory a long inflation holds bounded.
    void release_pages() const;
    // The same for the pages of [offset, offset + length) of the stretch.
    void release_pages(std::size_t offset, std::size_t length) const;
    // Makes the pages of [offset, offset + length) present and writable now,
    // so that writing them later takes no page fault; false where the system
    // cannot (nothing but the time is lost then).
    bool populate(std::size_t offset, std::size_t length) const;
    // Whether the page at `offset` is in memory; for a file, whether the file
    // cache holds it, which a new file's page does only once touched.
    bool resident(std::size_t offset) const;

    // Takes over what the system mapped at `base` (`length` bytes), of which
    // `size` bytes at `data` are the stretch asked for; `section` is the
    // system's handle of the mapping where it has one.
    static Mapping adopt(void* base, std::size_t length, unsigned char* data, std::size_t size,
                         void* section = nullptr);

private:
    friend class InputFile;
    friend class OutputFile;
    void unmap();
    void* base_ = nullptr;  // where the system mapped it, on a page boundary before data_
    std::size_t length_ = 0;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
#ifdef _WIN32
    void* section_ = nullptr;
#endif
};

// A file open for reading at given offsets; one instance serves any number of
// threads at once, since no read moves a shared position.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& file);  // throws std::system_error
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
    // Throws std::system_error.
    std::size_t read_at(std::uint64_t offset, void* into, std::size_t length) const;
    // Maps `length` bytes at `offset`, which must lie within the file. An empty
    // mapping where the system cannot map the file. Throws std::system_error.
    Mapping map(std::uint64_t offset, std::size_t length) const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
};

// A file created for writing, never through a link and never over anything.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // closes without reporting; call close() to learn of failures
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `file`; false when something (a file, a folder, a link) already
    // has its name. Throws std::system_error for any other failure.
    bool create_new(const std::filesystem::path::value_type* file);
    void write(const void* data, std::size_t length);  // all of it; throws std::system_error
    // Gives the new, empty file `size` bytes on the disk and maps them for
    // writing; the disk space is taken now, so that a full disk is an error
    // here and not a fault while the mapping is written. An empty mapping
    // where the file system cannot do so. Throws std::system_error.
    Mapping map_new(std::uint64_t size);
    // The permission bits of the open file, umask aside; nothing on Windows.
    void set_mode(std::uint32_t mode);
    // Asks the system to begin writing the file's data to the disk, without
    // waiting for it; nothing where the system has no such request.
    void start_writeback();
    void close();  // throws std::system_error

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The size of the system's memory pages.
std::size_t memory_page_size();

// The CPUs this process may run on (its affinity), at least 1.
unsigned usable_cpus();

// One part of a path as this system's file names compare: as it is on POSIX,
// upper-cased (in the invariant locale, as NTFS compares) on Windows.
std::string comparable_name(const std::filesystem::path& part);

// Sets a folder's permission bits, never through a link; nothing on Windows.
// Throws std::system_error.
void set_folder_mode(const std::filesystem::path::value_type* folder, std::uint32_t mode);

// The longest name of one file or folder, and the longest path of a file and
// of a folder, that the system's calls take, in native characters.
#ifdef _WIN32
inline constexpr std::size_t kMaxNamePart = 255;
// MAX_PATH without its terminator: the launcher does not declare itself long-path aware.
inline constexpr std::size_t kMaxFilePath = 259;
// CreateDirectoryW keeps room for an 8.3 name below the folder.
inline constexpr std::size_t kMaxFolderPath = 247;
#else
inline constexpr std::size_t kMaxNamePart = 255;   // NAME_MAX
inline constexpr std::size_t kMaxFilePath = 4095;  // PATH_MAX without its terminator
inline constexpr std::size_t kMaxFolderPath = 4095;
#endif

}  // namespace velmora::zip
