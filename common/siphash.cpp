/*
 * Computes SipHash-1-3 of a byte span under a 16-byte key. The key's two little-endian halves seed
 * four state words. Each whole 8-byte message word is absorbed with one round, and a last word
 * carries the leftover bytes and the length's low byte. Three rounds after v2 is xored with 0xff
 * then fold the state into one 64-bit value.
 */
#include "common/siphash.hpp"

#include <bit>
#include <cstddef>

namespace corvelin {
namespace {

std::uint64_t load_le(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t v = 0;
  // Reads from the last byte down so that bytes[0] lands lowest: {0x01, 0x02} gives 0x0201, and n
  // of 0 gives 0.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per word: the "1" of SipHash-1-3.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash13(const SipHashKey& key, std::span<const std::uint8_t> message) {
  const std::uint64_t k0 = load_le(key.data(), 8);
  const std::uint64_t k1 = load_le(key.data() + 8, 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = message.size() - message.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(message.data() + i, 8));
  // The last word: the remaining bytes, and the length's low byte on top.
  s.absorb(load_le(message.data() + whole, message.size() - whole) | (std::uint64_t{message.size() & 0xff} << 56));
  // Three finalisation rounds: the "3".
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvelin
