/*
 * Seals and opens session-frame payloads with one AEAD cipher per direction. FrameSealer appends
 * nonce, ciphertext and tag to the caller's buffer and draws its nonces from the random source
 * sixteen at a time. FrameOpener checks the minimum length, splits off the nonce and decrypts into
 * the caller's buffer. Both accept a std::string or a ChargedBuffer, the two types instantiated
 * here; open_frame and seal_frame build a fresh opener or sealer for each call.
 */
#include "server/ipc/zarn/sealed_frame.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace corvelin::ipc::zarn {

namespace {

template <class Out>
std::span<std::uint8_t> writable_bytes(Out& s, std::size_t from) {
  return {reinterpret_cast<std::uint8_t*>(s.data()) + from, s.size() - from};
}

// Sized to `bytes`; false only for a charged buffer the budget refuses.
bool sized(std::string& out, std::size_t bytes) {
  // A plain string has no budget, so its growth always succeeds.
  out.resize(bytes);
  return true;
}
bool sized(ChargedBuffer& out, std::size_t bytes) { return out.resize(bytes); }

std::unexpected<TransportError> over_budget(std::string_view step) {
  return std::unexpected(TransportError::crypto(fmt::format("{}: message budget exceeded", step)));
}

}  // namespace

FrameSealer::FrameSealer(FrameKey key) : cipher_(key, crypto::AeadCipher::Direction::Seal) {}

template <class Out>
std::expected<void, TransportError> FrameSealer::seal(std::span<const std::uint8_t> plaintext, Out& out) {
  // next_nonce_ starts at kNoncesPerDraw, so the first seal draws. Each draw takes 16 nonces of 12
  // bytes, 192 random bytes in all.
  if (next_nonce_ == kNoncesPerDraw) {
    auto drawn = crypto::random_bytes(nonces_.size());
    if (!drawn) return std::unexpected(TransportError::crypto("encrypt: " + drawn.error().display()));
    std::copy(drawn->begin(), drawn->end(), nonces_.begin());
    next_nonce_ = 0;
  }
  // The nonce is the next_nonce_-th 12-byte slice of the batch; for example, the fourth frame
  // since a draw uses bytes 36..47.
  const crypto::AeadNonce nonce(nonces_.data() + next_nonce_ * crypto::kAeadNonceLen, crypto::kAeadNonceLen);
  const std::size_t start = out.size();
  // For example, a 100-byte plaintext appended to a 5-byte buffer grows it to 5 + 12 + 100 + 16 =
  // 133 bytes, and the first 5 bytes are kept.
  if (!sized(out, start + crypto::kAeadNonceLen + plaintext.size() + crypto::kAeadTagLen)) {
    return over_budget("encrypt");
  }
  std::copy(nonce.begin(), nonce.end(), writable_bytes(out, start).begin());
  auto sealed = cipher_.seal(nonce, plaintext, writable_bytes(out, start + crypto::kAeadNonceLen));
  // On failure the buffer is cut back to its old length and the nonce stays unused, so the next
  // frame takes it.
  if (!sealed) {
    (void)sized(out, start);
    return std::unexpected(TransportError::crypto("encrypt: " + sealed.error().display()));
  }
  // Used only once it went out sealed: a nonce is never given to two frames.
  ++next_nonce_;
  return {};
}

FrameOpener::FrameOpener(FrameKey key) : cipher_(key, crypto::AeadCipher::Direction::Open) {}

template <class Out>
std::expected<void, TransportError> FrameOpener::open(std::span<const std::uint8_t> payload, Out& out) {
  out.clear();
  // A 28-byte payload is the smallest that opens: 12 nonce bytes, 16 tag bytes and an empty
  // plaintext.
  if (payload.size() < MIN_SEALED_FRAME_LEN) {
    return std::unexpected(
        TransportError::crypto(fmt::format("frame too short: {} bytes (min {})", payload.size(), MIN_SEALED_FRAME_LEN)));
  }
  const crypto::AeadNonce nonce(payload.data(), crypto::kAeadNonceLen);
  const auto sealed = payload.subspan(crypto::kAeadNonceLen);
  // The length check above keeps this subtraction from wrapping, since the sealed part is at least
  // the 16-byte tag.
  if (!sized(out, sealed.size() - crypto::kAeadTagLen)) return over_budget("decrypt");
  auto opened = cipher_.open(nonce, sealed, writable_bytes(out, 0));
  if (!opened) {
    out.clear();  // already wiped: no byte of a frame that failed is handed on
    return std::unexpected(TransportError::crypto("decrypt: " + opened.error().display()));
  }
  return {};
}

// The templates are defined only in this file, so these two buffer types are the only ones that
// link for seal and open.
template std::expected<void, TransportError> FrameSealer::seal(std::span<const std::uint8_t>, std::string&);
template std::expected<void, TransportError> FrameSealer::seal(std::span<const std::uint8_t>, ChargedBuffer&);
template std::expected<void, TransportError> FrameOpener::open(std::span<const std::uint8_t>, std::string&);
template std::expected<void, TransportError> FrameOpener::open(std::span<const std::uint8_t>, ChargedBuffer&);

std::expected<std::vector<std::uint8_t>, TransportError> open_frame(FrameKey client_to_server,
                                                                    std::span<const std::uint8_t> payload) {
  std::string text;
  if (auto opened = FrameOpener(client_to_server).open(payload, text); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  std::vector<std::uint8_t> plain(text.begin(), text.end());
  // The opened text is wiped once it has been copied, leaving the plaintext only in the returned
  // vector.
  crypto::wipe(writable_bytes(text, 0));
  return plain;
}

std::expected<std::vector<std::uint8_t>, TransportError> seal_frame(FrameKey server_to_client,
                                                                    std::span<const std::uint8_t> plaintext) {
  std::string payload;
  if (auto sealed = FrameSealer(server_to_client).seal(plaintext, payload); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

}  // namespace corvelin::ipc::zarn
