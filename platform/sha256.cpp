/*
 * Computes SHA-256 through OpenSSL's EVP functions, in one call for bytes in memory and in pieces
 * for a file, and turns their failures into std::runtime_error.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::sha256 {

std::string of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // The length is passed because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int error = errno;
        throw std::runtime_error("cannot open " + file.u8string() + ": " + std::strerror(error));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::vector<char> buffer(64 * 1024);
    // A short last read sets the fail state, yet gcount still reports its bytes: 100 KiB arrives
    // as 64 and then 36. An empty file adds nothing and gives the digest of empty input.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("SHA-256 of " + file.u8string() + " failed");
        }
    }
    // The loop also ends on a read error; without this check, part of a file would pass for the
    // whole.
    if (in.bad()) throw std::runtime_error("cannot read " + file.u8string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 of " + file.u8string() + " failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace velmora::sha256
