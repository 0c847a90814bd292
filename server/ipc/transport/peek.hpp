#pragma once
// A connection stream that gives back the one byte already read from it to
// choose the protocol, before anything else: the protocol that follows sees
// the connection whole. Writes, and every later read, go straight through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "common/asio.hpp"
#include "server/ipc/transport/listener.hpp"

namespace corvelin::ipc {

class PeekedStream {
 public:
  using executor_type = IpcStream::executor_type;

  PeekedStream(IpcStream inner, std::uint8_t peeked) : inner_(std::move(inner)), peeked_(peeked) {}

  IpcStream& inner() { return inner_; }
  const IpcStream& inner() const { return inner_; }
  // Whether the byte is still to be read.
  bool pending() const { return peeked_.has_value(); }
  executor_type get_executor() { return inner_.get_executor(); }

  // With the byte pending, the read delivers that one byte alone, at once,
  // and reads nothing from the connection (a buffer without room gets
  // nothing and the byte stays). Otherwise the connection's own read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& to) {
          if (!peeked_) {
            inner_.async_read_some(to, std::move(handler));
            return;
          }
          const std::uint8_t byte = *peeked_;
          const std::size_t n = asio::buffer_copy(to, asio::buffer(&byte, 1));
          if (n == 1) peeked_.reset();
          auto ex = asio::get_associated_executor(handler, inner_.get_executor());
          asio::post(ex, [handler = std::move(handler), n]() mutable { std::move(handler)(std::error_code{}, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  IpcStream inner_;
  std::optional<std::uint8_t> peeked_;
};

}  // namespace corvelin::ipc
