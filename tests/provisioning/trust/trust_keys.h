#pragma once
// Keys made once per test process, roots of them, and documents signed by them.
#include <string>
#include <vector>

#include "provisioning/trust/release_trust.h"
#include "tools/release/signing.h"

namespace velmora::test {

// The n-th key of this process (made on first use).
const release::SigningKey& test_key(std::size_t n);

trust::Root root_of(const std::vector<std::size_t>& keys, std::size_t threshold, std::uint64_t version = 1);
// The root with a timestamp role of the given keys.
trust::Root with_timestamp(trust::Root root, const std::vector<std::size_t>& keys, std::size_t threshold);

// A timestamp of the document's bytes, expiring at `expires`, signed by the given keys.
trust::SignedDocument timestamp_of(const std::string& document, const std::string& expires,
                                   const std::vector<std::size_t>& signers);

trust::SignedDocument signed_by(const std::string& bytes, const std::vector<std::size_t>& keys);

// A rotation to root `next`, signed by the given keys.
trust::SignedDocument rotation_to(const trust::Root& next, const std::vector<std::size_t>& signers);

}  // namespace velmora::test
