#pragma once
// A file mapped read-only into memory, so that large reads cost no copy.
#include <cstdint>
#include <filesystem>

namespace velmora {

class MappedFile {
public:
    // Throws std::runtime_error naming the file. An empty file maps to nothing.
    explicit MappedFile(const std::filesystem::path& file);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    const char* data_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace velmora
