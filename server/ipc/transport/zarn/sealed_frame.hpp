#pragma once
// The payload of a sealed session frame: a fresh 12-byte nonce, the
// ChaCha20-Poly1305 ciphertext and the 16-byte tag, with no associated data.
// Pure functions over a key and bytes; the connection reads and writes the
// length-prefixed frames around them. There is no counter: replayed or
// reordered frames are not detected here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/transport/zarn/keys.hpp"

namespace corvelin::ipc::zarn {

inline constexpr std::size_t MIN_SEALED_FRAME_LEN = 28;

using FrameKey = std::span<const std::uint8_t, kKeyLen>;

// The plaintext, or Crypto("frame too short: {n} bytes (min 28)") /
// Crypto("decrypt: authentication failed"); a frame that fails yields no
// plaintext byte.
std::expected<std::vector<std::uint8_t>, TransportError> open_frame(FrameKey client_to_server,
                                                                    std::span<const std::uint8_t> payload);

// Nonce, ciphertext and tag, 28 bytes longer than the plaintext, or
// Crypto("encrypt: {}"). A random source that fails gives the same variant.
std::expected<std::vector<std::uint8_t>, TransportError> seal_frame(FrameKey server_to_client,
                                                                    std::span<const std::uint8_t> plaintext);

}  // namespace corvelin::ipc::zarn
