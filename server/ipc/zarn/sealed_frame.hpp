#pragma once
// The payload of a sealed session frame: a fresh 12-byte nonce, the
// ChaCha20-Poly1305 ciphertext and the 16-byte tag, with no associated data.
// The connection reads and writes the length-prefixed frames around them.
// There is no counter: replayed or reordered frames are not detected here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/charged_buffer.hpp"
#include "common/crypto.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/zarn/keys.hpp"

namespace corvelin::ipc::zarn {

inline constexpr std::size_t MIN_SEALED_FRAME_LEN = 28;

using FrameKey = std::span<const std::uint8_t, kKeyLen>;

// The sealing side of a session: replies under the server-to-client key,
// each under a fresh random nonce. The cipher is set up once per session and
// nonces are drawn from the random source a batch at a time (they travel in
// clear, so holding a few ahead reveals nothing). One thread at a time.
class FrameSealer {
 public:
  explicit FrameSealer(FrameKey key);

  // Appends the payload of one frame (nonce, ciphertext, tag: 28 bytes more
  // than the plaintext) to `out`, or Crypto("encrypt: {}") with `out` as it
  // was; a random source that fails gives the same variant. `out` is a
  // std::string or a ChargedBuffer, which its caller gives room first (a
  // growth the budget refuses is Crypto("encrypt: message budget exceeded")).
  template <class Out>
  std::expected<void, TransportError> seal(std::span<const std::uint8_t> plaintext, Out& out);

 private:
  static constexpr std::size_t kNoncesPerDraw = 16;

  crypto::AeadCipher cipher_;
  std::array<std::uint8_t, kNoncesPerDraw * crypto::kAeadNonceLen> nonces_{};
  std::size_t next_nonce_ = kNoncesPerDraw;  // all used: draw before the next frame
};

// The opening side of a session: the peer's frames under the
// client-to-server key, the cipher set up once per session.
class FrameOpener {
 public:
  explicit FrameOpener(FrameKey key);

  // The plaintext into `out` (its old content replaced), or the errors of
  // open_frame with `out` empty; `out` as for seal.
  template <class Out>
  std::expected<void, TransportError> open(std::span<const std::uint8_t> payload, Out& out);

 private:
  crypto::AeadCipher cipher_;
};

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
