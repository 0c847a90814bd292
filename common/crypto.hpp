#pragma once
// The service's cryptographic primitives, all on OpenSSL's EVP interfaces:
// HMAC-SHA256 and bytes from the system random source. A failure of the
// library comes back as a CryptoError value carrying OpenSSL's own reason;
// no key or message byte ever appears in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::crypto {

using Bytes = std::span<const std::uint8_t>;

// The bytes of a text, for keys and messages that are texts.
inline Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct CryptoError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

inline constexpr std::size_t kHmacSha256Len = 32;
using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Len>;

// HMAC (RFC 2104) over SHA-256. Any key length, the empty key included.
std::expected<HmacSha256Tag, CryptoError> hmac_sha256(Bytes key, Bytes data);

// `n` bytes from the system's cryptographically secure random source.
std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n);

}  // namespace corvelin::crypto
