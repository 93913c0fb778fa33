#pragma once
// A part of a file mapped read-only into memory, so that large reads cost no
// copy. Only the part is mapped, so a large file never counts in full towards
// the process's resident memory.
#include <cstdint>
#include <filesystem>

namespace velmora {

class MappedFile {
public:
    // [offset, offset + length) of the file, cut at its end. Throws
    // std::runtime_error naming the file. Nothing to map gives size() 0.
    MappedFile(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

    // Views start on multiples of this, which suits every platform's mapping rules.
    static constexpr std::uint64_t kGranularity = 64 * 1024;

private:
    const char* view_ = nullptr;  // the mapping, from the aligned offset
    std::uint64_t view_size_ = 0;
    const char* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace velmora
