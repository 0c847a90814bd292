#pragma once
// One accepted connection as every protocol reads and writes it: the socket,
// plus any bytes already read from it and handed back (the byte that chose
// the protocol, a negotiation's or handshake's leftover), which are served
// before the socket is read again. Closed when dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/asio.hpp"
#include "common/line_reader.hpp"
#include "common/message_budget.hpp"
#include "server/ipc/transport/yield_after_reply.hpp"

namespace corvelin::ipc {

// A stream in asio's sense (async_read_some, async_write_some), so the
// generic read and write algorithms work on it, and a byte source for the
// line and frame readers. Belongs to one connection task.
class ConnectionStream final : public ByteSource {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  using executor_type = Socket::executor_type;

  explicit ConnectionStream(Socket socket)
      : socket_(std::move(socket)), guard_(std::make_unique<MessageGuard>()) {}
  ConnectionStream(ConnectionStream&&) = default;
  ConnectionStream& operator=(ConnectionStream&&) = default;

  Socket& socket() { return socket_; }
  // The connection's share of the message budget; the WARN lines about it
  // name the peer given here.
  void name_peer(std::string label) { guard_->name_peer(std::move(label)); }
  executor_type get_executor() { return socket_.get_executor(); }

  // Puts bytes back in front of whatever is still to be read.
  void hand_back(std::string_view bytes);
  // How many handed-back bytes are still to be read.
  std::size_t handed_back() const { return pending_.size() - pending_begin_; }

  // With handed-back bytes pending, the read delivers as many of them as fit,
  // at once, and reads nothing from the socket (a buffer without room gets
  // nothing and they stay). Otherwise the socket's own read.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& to) {
          if (handed_back() == 0) {
            socket_.async_read_some(to, std::move(handler));
            return;
          }
          const std::size_t n = take_handed_back(to);
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          asio::post(ex, [handler = std::move(handler), n]() mutable { std::move(handler)(std::error_code{}, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // While a message is in flight (a reader said so through the guard), a
  // read that waits past the stall deadline, or past the message deadline
  // counted from the message's first wait, ends with asio::error::timed_out,
  // after a WARN. A read right after a reply may first yield to the event
  // loop and look without waiting, when YieldAfterReply says so.
  Task<ReadSome> read_some(std::span<char> into) override;
  // Up to two pieces written as one (a frame's header and its payload).
  using WriteBuffers = std::array<asio::const_buffer, 2>;
  // Whether a write ends the reply it belongs to, or more of it follows.
  enum class ReplyPart : std::uint8_t { Last, More };
  // Writes every byte of `buffers` (the bytes must stay valid until it
  // returns). Written at once when the socket takes them all, with no timer
  // and no trip through the event loop; otherwise a write that gets no room
  // for the stall deadline, or whose reply has waited for room for the
  // message deadline in all (over every write of the reply), ends with
  // asio::error::timed_out, after a WARN naming the peer.
  Task<std::error_code> write_all(WriteBuffers buffers, ReplyPart part = ReplyPart::Last);
  Task<std::error_code> write_all(std::string_view bytes, ReplyPart part = ReplyPart::Last) {
    return write_all(WriteBuffers{asio::buffer(bytes)}, part);
  }
  // Handed-back bytes, else a read that does not wait.
  std::size_t read_ready(std::span<char> into) override;
  // The connection's share; at one address for the stream's life, moves included.
  MessageGuard* message_guard() override { return guard_.get(); }

 private:
  // Sets the socket's own non-blocking mode, which only its synchronous
  // calls see (its asynchronous operations behave as before); false when
  // that fails.
  bool non_blocking();

  template <class MutableBuffers>
  std::size_t take_handed_back(const MutableBuffers& to) {
    const std::size_t n = asio::buffer_copy(to, asio::buffer(pending_.data() + pending_begin_, handed_back()));
    pending_begin_ += n;
    if (handed_back() == 0) {
      std::string().swap(pending_);
      pending_begin_ = 0;
    }
    return n;
  }

  Socket socket_;
  std::string pending_;             // handed-back bytes; those before pending_begin_ are read
  std::size_t pending_begin_ = 0;
  // Charges point to the share, so it does not move with the stream.
  std::unique_ptr<MessageGuard> guard_;
  YieldAfterReply yield_;
};

}  // namespace corvelin::ipc
