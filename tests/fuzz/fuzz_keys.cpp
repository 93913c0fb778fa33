/*
 * Makes a fixed set of Ed25519 key pairs and signs with them, so the same input gives the same
 * signatures in each run. The pairs are built together on first use and shared afterwards;
 * public_key() and signature() both reach them through keys(). keys_named() turns the digits of an
 * input into key numbers, which signature() and root_of() take.
 */
#include "fuzz_keys.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace velmora::fuzz {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Private key n is the byte n + 1 repeated: make_seeds.py holds the public halves.
struct Keys {
    std::vector<Key> private_keys;
    std::array<std::string, kKeys> public_keys;
    Keys() {
        for (std::size_t n = 0; n < kKeys; ++n) {
            const std::array<unsigned char, 32> seed = [n] {
                std::array<unsigned char, 32> bytes{};
                bytes.fill(static_cast<unsigned char>(n + 1));
                return bytes;
            }();
            Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
            std::size_t length = 32;
            public_keys[n].assign(length, '\0');
            // length goes in as the size of the buffer and comes back as the number of bytes
            // written, hence the check for 32 after the call.
            if (!key ||
                EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_keys[n].data()),
                                            &length) != 1 ||
                length != 32)
                throw std::runtime_error("cannot make an Ed25519 key");
            private_keys.push_back(std::move(key));
        }
    }
};

const Keys& keys() {
    static const Keys made;
    return made;
}

}  // namespace

const std::string& public_key(std::size_t n) { return keys().public_keys.at(n); }

trust::Signature signature(std::size_t n, const std::string& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string value(64, '\0');
    std::size_t length = value.size();
    // Ed25519 does its own hashing, so the digest argument is null and the whole message goes
    // through one EVP_DigestSign call.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, keys().private_keys.at(n).get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(value.data()), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        length != 64)
        throw std::runtime_error("cannot sign");
    return {trust::key_id(public_key(n)), value};
}

// Order and repeats are kept: with kKeys at 4, "2702" gives 2, 0, 2, so a key can be named twice.
std::vector<std::size_t> keys_named(const std::string& text) {
    std::vector<std::size_t> named;
    for (const char c : text)
        if (c >= '0' && c < static_cast<char>('0' + kKeys)) named.push_back(static_cast<std::size_t>(c - '0'));
    return named;
}

trust::Root root_of(const std::vector<std::size_t>& keys, std::size_t threshold, std::uint64_t version) {
    trust::Root root;
    root.version = version;
    root.threshold = threshold;
    for (const std::size_t n : keys) root.keys.push_back(public_key(n));
    return root;
}

}  // namespace velmora::fuzz
