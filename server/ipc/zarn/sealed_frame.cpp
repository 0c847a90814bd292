#include "server/ipc/zarn/sealed_frame.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace corvelin::ipc::zarn {

namespace {

std::span<std::uint8_t> writable_bytes(std::string& s, std::size_t from) {
  return {reinterpret_cast<std::uint8_t*>(s.data()) + from, s.size() - from};
}

}  // namespace

FrameSealer::FrameSealer(FrameKey key) : cipher_(key, crypto::AeadCipher::Direction::Seal) {}

std::expected<void, TransportError> FrameSealer::seal(std::span<const std::uint8_t> plaintext, std::string& out) {
  if (next_nonce_ == kNoncesPerDraw) {
    auto drawn = crypto::random_bytes(nonces_.size());
    if (!drawn) return std::unexpected(TransportError::crypto("encrypt: " + drawn.error().display()));
    std::copy(drawn->begin(), drawn->end(), nonces_.begin());
    next_nonce_ = 0;
  }
  const crypto::AeadNonce nonce(nonces_.data() + next_nonce_ * crypto::kAeadNonceLen, crypto::kAeadNonceLen);
  const std::size_t start = out.size();
  out.resize(start + crypto::kAeadNonceLen + plaintext.size() + crypto::kAeadTagLen);
  std::copy(nonce.begin(), nonce.end(), writable_bytes(out, start).begin());
  auto sealed = cipher_.seal(nonce, plaintext, writable_bytes(out, start + crypto::kAeadNonceLen));
  if (!sealed) {
    out.resize(start);
    return std::unexpected(TransportError::crypto("encrypt: " + sealed.error().display()));
  }
  // Used only once it went out sealed: a nonce is never given to two frames.
  ++next_nonce_;
  return {};
}

FrameOpener::FrameOpener(FrameKey key) : cipher_(key, crypto::AeadCipher::Direction::Open) {}

std::expected<void, TransportError> FrameOpener::open(std::span<const std::uint8_t> payload, std::string& out) {
  out.clear();
  if (payload.size() < MIN_SEALED_FRAME_LEN) {
    return std::unexpected(
        TransportError::crypto(fmt::format("frame too short: {} bytes (min {})", payload.size(), MIN_SEALED_FRAME_LEN)));
  }
  const crypto::AeadNonce nonce(payload.data(), crypto::kAeadNonceLen);
  const auto sealed = payload.subspan(crypto::kAeadNonceLen);
  out.resize(sealed.size() - crypto::kAeadTagLen);
  auto opened = cipher_.open(nonce, sealed, writable_bytes(out, 0));
  if (!opened) {
    out.clear();  // already wiped: no byte of a frame that failed is handed on
    return std::unexpected(TransportError::crypto("decrypt: " + opened.error().display()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, TransportError> open_frame(FrameKey client_to_server,
                                                                    std::span<const std::uint8_t> payload) {
  std::string text;
  if (auto opened = FrameOpener(client_to_server).open(payload, text); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  std::vector<std::uint8_t> plain(text.begin(), text.end());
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
