/*
 * Opens and seals the payloads of sealed session frames with ChaCha20-Poly1305. open_frame takes
 * the nonce from the front of the payload and authenticates and decrypts the rest with the
 * client-to-server key. seal_frame draws a random nonce, seals with the server-to-client key and
 * puts the nonce in front. Every failure, including a failed random source, becomes a Crypto
 * transport error.
 */
#include "server/ipc/transport/zarn/sealed_frame.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/crypto.hpp"

namespace corvelin::ipc::zarn {

std::expected<std::vector<std::uint8_t>, TransportError> open_frame(FrameKey client_to_server,
                                                                    std::span<const std::uint8_t> payload) {
  // Anything shorter cannot hold the 12-byte nonce and the 16-byte tag, so a 20-byte payload is
  // refused before any decryption is tried.
  if (payload.size() < MIN_SEALED_FRAME_LEN) {
    return std::unexpected(
        TransportError::crypto(fmt::format("frame too short: {} bytes (min {})", payload.size(), MIN_SEALED_FRAME_LEN)));
  }
  const crypto::AeadNonce nonce(payload.data(), crypto::kAeadNonceLen);
  // What follows the nonce is the ciphertext with its tag at the end.
  auto plain = crypto::chacha20_poly1305_open(client_to_server, nonce, payload.subspan(crypto::kAeadNonceLen));
  if (!plain) return std::unexpected(TransportError::crypto("decrypt: " + plain.error().display()));
  return std::move(*plain);
}

std::expected<std::vector<std::uint8_t>, TransportError> seal_frame(FrameKey server_to_client,
                                                                    std::span<const std::uint8_t> plaintext) {
  // There is no counter, so each frame's nonce comes only from the random source.
  auto nonce = crypto::random_bytes(crypto::kAeadNonceLen);
  if (!nonce) return std::unexpected(TransportError::crypto("encrypt: " + nonce.error().display()));
  auto sealed = crypto::chacha20_poly1305_seal(server_to_client, crypto::AeadNonce(nonce->data(), crypto::kAeadNonceLen),
                                               plaintext);
  if (!sealed) return std::unexpected(TransportError::crypto("encrypt: " + sealed.error().display()));
  std::vector<std::uint8_t> out;
  // A 100-byte plaintext gives 116 sealed bytes, and the output is 12 + 116 = 128 bytes.
  out.reserve(nonce->size() + sealed->size());
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace corvelin::ipc::zarn
