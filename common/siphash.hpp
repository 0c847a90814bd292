#pragma once
// SipHash-1-3 with a 64-bit result: a fast keyed hash for identifiers, not a
// message authentication code for secrets. Our own few lines, so that code
// that only needs an identifier does not load the cryptographic library.
#include <array>
#include <cstdint>
#include <span>

namespace corvelin {

using SipHashKey = std::array<std::uint8_t, 16>;

// The 64-bit value whose little-endian bytes are SipHash-1-3's 8-byte output
// for `message` under `key` (its two halves read little-endian).
std::uint64_t siphash13(const SipHashKey& key, std::span<const std::uint8_t> message);

}  // namespace corvelin
