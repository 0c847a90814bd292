/*
 * Derives the keys of the secure session with HKDF-SHA256. The handshake key comes from the family
 * seed under a fixed salt and info. The two session keys come from the handshake key, salted with
 * both nonces, with a separate info label for each direction. Every derivation goes through
 * hkdf_block, which copies the output into a fixed-size array and zeroes the library's buffer.
 */
#include "server/ipc/zarn/keys.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc::zarn {
namespace {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, crypto::CryptoError> hkdf_block(crypto::Bytes salt, crypto::Bytes ikm,
                                                                           std::string_view info) {
  // Exactly N bytes are requested, so the copy below fills the whole array.
  auto out = crypto::hkdf_sha256(salt, ikm, crypto::bytes_of(info), N);
  if (!out) return std::unexpected(std::move(out.error()));
  std::array<std::uint8_t, N> block{};
  std::ranges::copy(*out, block.begin());
  // The temporary held key bytes.
  std::ranges::fill(*out, 0);
  return block;
}

}  // namespace

std::expected<HandshakeKey, crypto::CryptoError> handshake_key_from_seed(std::string_view seed) {
  return hkdf_block<kKeyLen>(crypto::bytes_of(HANDSHAKE_KEY_SALT), crypto::bytes_of(seed), HANDSHAKE_KEY_INFO);
}

std::optional<HandshakeKey> derive_handshake_key(const std::optional<std::string>& seed) {
  if (!seed) return std::nullopt;
  // A seed that is too short gives no key rather than an error, and the handshake still completes,
  // only without a handshake key.
  if (seed->size() < MIN_FAMILY_SEED_LEN) {
    LOG_WARN(kZarnTarget, "FAMILY_SEED too short for ZARN key derivation (minimum {} bytes)", MIN_FAMILY_SEED_LEN);
    return std::nullopt;
  }
  auto key = handshake_key_from_seed(*seed);
  if (!key) {
    // The library's reason only: it never carries key material.
    LOG_WARN(kZarnTarget, "ZARN handshake key derivation failed: {}", key.error().display());
    return std::nullopt;
  }
  return *key;
}

std::expected<SessionKeys, crypto::CryptoError> derive_session_keys(const HandshakeKey& handshake_key,
                                                                    std::span<const std::uint8_t> client_nonce,
                                                                    std::span<const std::uint8_t> server_nonce) {
  // The salt is the client nonce followed by the server nonce, so 16 and 32 bytes give a 48-byte
  // salt. An empty client nonce leaves only the server nonce.
  std::vector<std::uint8_t> salt(client_nonce.begin(), client_nonce.end());
  salt.insert(salt.end(), server_nonce.begin(), server_nonce.end());
  auto s2c = hkdf_block<kKeyLen>(salt, handshake_key, SESSION_KEY_INFO_S2C);
  if (!s2c) return std::unexpected(std::move(s2c.error()));
  // This call differs from the one above only in its info label, so each direction gets its own
  // key.
  auto c2s = hkdf_block<kKeyLen>(salt, handshake_key, SESSION_KEY_INFO_C2S);
  if (!c2s) return std::unexpected(std::move(c2s.error()));
  SessionKeys keys;
  // The server-to-client key takes the first kKeyLen bytes, and the client-to-server key takes the
  // next kKeyLen bytes.
  std::ranges::copy(*s2c, keys.bytes.begin());
  std::ranges::copy(*c2s, keys.bytes.begin() + kKeyLen);
  return keys;
}

}  // namespace corvelin::ipc::zarn
