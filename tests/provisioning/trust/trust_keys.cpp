/*
 * Makes the keys, roots and signed documents that the trust tests combine. Tests name keys by
 * small numbers, and a number stands for the same key throughout the process, so a root and a
 * signature made in different places agree. Timestamps and rotations are both texts passed through
 * the one signing helper.
 */
#include "trust_keys.h"

#include <map>
#include <mutex>

#include "core/crypto/sha256.h"
#include "test_env.h"

namespace velmora::test {

const release::SigningKey& test_key(std::size_t n) {
    static std::mutex mutex;
    static std::map<std::size_t, release::SigningKey> keys;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = keys.find(n);
    if (it == keys.end()) {
        // The key files live only until the end of this block, so the key is read into the map
        // before the directory goes. References handed out stay valid, since a std::map does not
        // move its entries and none is erased.
        TempDir dir;
        auto files = release::generate_key_pair(dir.path());
        it = keys.emplace(n, release::read_signing_key(files.private_key)).first;
    }
    return it->second;
}

trust::Root root_of(const std::vector<std::size_t>& keys, std::size_t threshold, std::uint64_t version) {
    trust::Root root;
    root.version = version;
    root.threshold = threshold;
    for (std::size_t k : keys) root.keys.push_back(test_key(k).public_key);
    return root;
}

trust::Root with_timestamp(trust::Root root, const std::vector<std::size_t>& keys, std::size_t threshold) {
    root.timestamp_keys.clear();
    for (std::size_t k : keys) root.timestamp_keys.push_back(test_key(k).public_key);
    root.timestamp_threshold = threshold;
    return root;
}

trust::SignedDocument timestamp_of(const std::string& document, const std::string& expires,
                                   const std::vector<std::size_t>& signers) {
    // The timestamp holds the document's SHA-256, so it vouches for these exact bytes and no
    // others.
    return signed_by(trust::timestamp_text({sha256::of(document), expires}), signers);
}

trust::SignedDocument signed_by(const std::string& bytes, const std::vector<std::size_t>& keys) {
    std::vector<release::SigningKey> signing;
    for (std::size_t k : keys) signing.push_back(test_key(k));
    return {bytes, release::sign_bytes(bytes, signing)};
}

trust::SignedDocument rotation_to(const trust::Root& next, const std::vector<std::size_t>& signers) {
    return signed_by(trust::root_text(next), signers);
}

}  // namespace velmora::test
