#pragma once
// The service's cryptographic primitives, all on OpenSSL's EVP interfaces:
// HMAC-SHA256, HKDF-SHA256, the ChaCha20-Poly1305 AEAD and bytes from the
// system random source. A failure of the library comes back as a CryptoError
// value carrying OpenSSL's own reason; no key, nonce or message byte ever
// appears in it. OpenSSL loads its providers on the first call, not before.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's cipher context, kept out of this header.
struct evp_cipher_ctx_st;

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

// HKDF (RFC 5869) over SHA-256: extract with `salt` over `ikm`, expand with
// `info` to `length` bytes (at most 255 * 32). An empty salt means the
// all-zero salt of the hash length, as the RFC defines it.
std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(Bytes salt, Bytes ikm, Bytes info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439); associated data is optional (the session
// frames use none).
inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;
using AeadKey = std::span<const std::uint8_t, kAeadKeyLen>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceLen>;

// ChaCha20-Poly1305 kept ready under one key for many messages in one
// direction: the cipher state is set up once and each message only gives
// its nonce, so a long session does not build a context per frame. The
// state, key schedule included, is wiped when the object goes. One thread
// at a time. A context that could not be made fails every call with the
// library's reason, as a one-off call would.
class AeadCipher {
 public:
  enum class Direction { Seal, Open };

  AeadCipher(AeadKey key, Direction direction);
  ~AeadCipher();
  AeadCipher(AeadCipher&& other) noexcept;
  AeadCipher& operator=(AeadCipher&& other) noexcept;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // A sealing cipher: the ciphertext then the tag into `out`, which must be
  // exactly plaintext.size() + kAeadTagLen bytes long.
  std::expected<void, CryptoError> seal(AeadNonce nonce, Bytes plaintext, std::span<std::uint8_t> out, Bytes aad = {});
  // An opening cipher: the plaintext of `sealed` into `out`, exactly
  // sealed.size() - kAeadTagLen bytes long. A tag that does not match, or
  // input shorter than a tag, fails with kAeadOpenFailed and leaves `out`
  // zeroed; the tag is compared in constant time.
  std::expected<void, CryptoError> open(AeadNonce nonce, Bytes sealed, std::span<std::uint8_t> out, Bytes aad = {});

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
  Direction direction_;
  std::string setup_failure_;  // the library's reason when there is no context
};

// The ciphertext (as long as the plaintext) followed by the 16-byte tag.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(AeadKey key, AeadNonce nonce,
                                                                             Bytes plaintext, Bytes aad = {});
// The plaintext of `sealed` (ciphertext then tag). A tag that does not match,
// or input shorter than a tag, fails with kAeadOpenFailed and yields no byte
// of plaintext; the tag is compared in constant time.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_open(AeadKey key, AeadNonce nonce,
                                                                             Bytes sealed, Bytes aad = {});
inline constexpr std::string_view kAeadOpenFailed = "authentication failed";

// Overwrites key material with zeros in a way the compiler may not drop as a
// dead store.
void wipe(std::span<std::uint8_t> bytes);

// `n` bytes from the system's cryptographically secure random source.
std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n);

}  // namespace corvelin::crypto
