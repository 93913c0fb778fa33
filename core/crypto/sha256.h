#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora::sha256 {

// SHA-256 of bytes, as its 32 raw bytes. Throws std::runtime_error.
std::string of(const std::string& bytes);

// SHA-256 of a file's content as 32 raw bytes, read in pieces. Throws std::runtime_error.
std::string of_file(const std::filesystem::path& file);

// SHA-256 fed piece by piece, for bytes that pass by once. Throws std::runtime_error.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, std::size_t size);
    // The first `length` bytes of the file; throws when it holds fewer.
    void update_from_file(const std::filesystem::path& file, std::uint64_t length);
    // The digest of everything fed since the start or the last reset, as 32 raw bytes.
    std::string finish();
    void reset();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velmora::sha256
