#pragma once
// The keys of a secure session: the handshake key every session of the
// process derives from FAMILY_SEED, and the two directional session keys a
// negotiation derives from it and both sides' nonces. The labels are fixed
// by the protocol: a peer that derives the same keys must use the same ones.
// No key or seed byte is ever logged or put in an error text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/crypto.hpp"

namespace corvelin::ipc::zarn {

inline constexpr std::string_view HANDSHAKE_KEY_SALT = "zarn-v1";
inline constexpr std::string_view HANDSHAKE_KEY_INFO = "handshake";
inline constexpr std::string_view SESSION_KEY_INFO_C2S = "zarn-session-c2s-v1";
inline constexpr std::string_view SESSION_KEY_INFO_S2C = "zarn-session-s2c-v1";

// A shorter seed gives no handshake key (and one WARN line).
inline constexpr std::size_t MIN_FAMILY_SEED_LEN = 16;

inline constexpr std::size_t kKeyLen = 32;
using HandshakeKey = std::array<std::uint8_t, kKeyLen>;

// The server-to-client key (bytes 0..31, seals our frames) followed by the
// client-to-server key (bytes 32..63, opens the peer's frames).
// Every copy wipes its bytes when it goes.
struct SessionKeys {
  std::array<std::uint8_t, 2 * kKeyLen> bytes{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys() { crypto::wipe(bytes); }

  std::span<const std::uint8_t, kKeyLen> server_to_client() const {
    return std::span<const std::uint8_t, kKeyLen>(bytes.data(), kKeyLen);
  }
  std::span<const std::uint8_t, kKeyLen> client_to_server() const {
    return std::span<const std::uint8_t, kKeyLen>(bytes.data() + kKeyLen, kKeyLen);
  }
  bool operator==(const SessionKeys&) const = default;
};

// HKDF-SHA256 with HANDSHAKE_KEY_SALT over the seed's bytes as given
// (untrimmed), expanded with HANDSHAKE_KEY_INFO to 32 bytes. No length check.
std::expected<HandshakeKey, crypto::CryptoError> handshake_key_from_seed(std::string_view seed);

// The key from FAMILY_SEED as the handshake read it (env::var): nothing when
// it was unset or not UTF-8 (silently) or is shorter than
// MIN_FAMILY_SEED_LEN bytes (with a WARN line), else the key.
std::optional<HandshakeKey> derive_handshake_key(const std::optional<std::string>& family_seed);

// HKDF-SHA256 with the salt client_nonce || server_nonce over the handshake
// key, once per direction with its info label.
std::expected<SessionKeys, crypto::CryptoError> derive_session_keys(const HandshakeKey& handshake_key,
                                                                    std::span<const std::uint8_t> client_nonce,
                                                                    std::span<const std::uint8_t> server_nonce);

}  // namespace corvelin::ipc::zarn
