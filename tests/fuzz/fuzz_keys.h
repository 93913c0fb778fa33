#pragma once
// Fixed Ed25519 keys: the seeds name their public halves, and the trust
// targets sign what an input asks them to, so that a mutated document still
// gets past its signatures to the checks behind them.
#include <cstddef>
#include <string>
#include <vector>

#include "provisioning/trust/release_trust.h"

namespace velmora::fuzz {

constexpr std::size_t kKeys = 4;

// Raw 32-byte public key number n (n < kKeys).
const std::string& public_key(std::size_t n);
// Key n's signature of bytes, as a trust::Signature.
trust::Signature signature(std::size_t n, const std::string& bytes);

// The keys named by the digits 0..kKeys-1 in text; other characters are ignored.
std::vector<std::size_t> keys_named(const std::string& text);

// A root of the given keys.
trust::Root root_of(const std::vector<std::size_t>& keys, std::size_t threshold, std::uint64_t version = 1);

}  // namespace velmora::fuzz
