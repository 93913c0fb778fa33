/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for bytes in memory and step by
 * step through Hasher for streams and files. The constructor and finish() both end in reset(), so
 * a Hasher can take bytes as soon as it exists and again after each digest. File contents go
 * through update() in pieces of at most 64 KiB, so memory use does not grow with the file.
 */
#include "core/crypto/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/text/error_text.h"

namespace velmora::sha256 {

std::string of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 计算失败");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string of_file(const std::filesystem::path& file) {
    Hasher hasher;
    hasher.update_from_file(file, std::numeric_limits<std::uint64_t>::max());
    return hasher.finish();
}

struct Hasher::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Hasher::Hasher() : context_(std::make_unique<Context>()) { reset(); }

Hasher::~Hasher() = default;

void Hasher::reset() {
    // The null test catches a failed EVP_MD_CTX_new. Initialising a context already in use
    // discards what was fed to it.
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("无法使用 SHA-256");
    }
}

void Hasher::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(context_->md.get(), data, size) != 1) throw std::runtime_error("SHA-256 计算失败");
}

// With the largest length, the whole file, however long.
void Hasher::update_from_file(const std::filesystem::path& file, std::uint64_t length) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int error = errno;
        throw DetailedError(
            "无法打开文件 " + file.u8string() + ": " + system_error_text({error, std::generic_category()}),
            std::strerror(error));
    }
    const bool whole = length == std::numeric_limits<std::uint64_t>::max();
    std::vector<char> buffer(64 * 1024);
    while (length > 0 && in) {
        // For a length of 100000 the reads ask for 65536 and then 34464 bytes, so nothing past the
        // requested prefix is hashed.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        // A read that meets the end of the file fails the stream but still counts what it got, so
        // that last short piece is hashed before the loop stops.
        const auto got = static_cast<std::size_t>(in.gcount());
        update(buffer.data(), got);
        length -= got;
    }
    if (in.bad()) throw std::runtime_error("无法读取文件 " + file.u8string());
    if (!whole && length > 0) throw std::runtime_error("无法读取文件 " + file.u8string() + ": 文件比预期的短");
}

std::string Hasher::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 计算失败");
    // A finalised context takes no more data until it is initialised again.
    reset();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace velmora::sha256
