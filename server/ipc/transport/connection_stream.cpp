#include "server/ipc/transport/connection_stream.hpp"

#include <algorithm>
#include <variant>

namespace corvelin::ipc {

namespace {

// The bytes of `buffers` not yet written once `n` of them are.
void consume(ConnectionStream::WriteBuffers& buffers, std::size_t n) {
  for (auto& buffer : buffers) {
    const std::size_t taken = std::min(n, buffer.size());
    buffer += taken;
    n -= taken;
  }
}

std::size_t total_size(const ConnectionStream::WriteBuffers& buffers) {
  return buffers[0].size() + buffers[1].size();
}

}  // namespace

void ConnectionStream::hand_back(std::string_view bytes) {
  pending_.erase(0, pending_begin_);
  pending_begin_ = 0;
  pending_.insert(0, bytes);
}

Task<ReadSome> ConnectionStream::read_some(std::span<char> into) {
  // Handed-back bytes say nothing of what the socket holds.
  const bool from_socket = handed_back() == 0;
  if (from_socket && yield_.yield_first()) {
    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    const std::size_t n = read_ready(into);
    yield_.looked(n, n < into.size());
    if (n > 0) co_return ReadSome{{}, n, n < into.size()};
    // Nothing yet (or the end, or an error): the wait below tells which.
  }
  // Between messages a connection may wait as long as it likes; and a read
  // with handed-back bytes pending does not wait at all.
  const MessageGuard::ByteDue due = guard_->in_message() && from_socket
                                        ? guard_->next_byte_due(MessageGuard::Clock::now())
                                        : MessageGuard::ByteDue{MessageGuard::never()};
  ReadSome got;
  if (due.at == MessageGuard::never()) {
    auto [ec, n] = co_await async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    got = ReadSome{ec, n, from_socket && !ec && n < into.size()};
  } else {
    asio::steady_timer deadline(socket_.get_executor(), due.at);
    auto raced = co_await (async_read_some(asio::buffer(into.data(), into.size()), use_tuple) ||
                           deadline.async_wait(use_tuple));
    if (raced.index() == 1) {
      guard_->report_late(due);
      co_return ReadSome{asio::error::timed_out, 0};
    }
    auto [ec, n] = std::get<0>(raced);
    got = ReadSome{ec, n, !ec && n < into.size()};
  }
  if (from_socket) yield_.read_socket(got.emptied);
  co_return got;
}

bool ConnectionStream::non_blocking() {
  if (socket_.non_blocking()) return true;
  std::error_code ec;
  socket_.non_blocking(true, ec);
  return !ec;
}

std::size_t ConnectionStream::read_ready(std::span<char> into) {
  if (into.empty()) return 0;
  if (handed_back() > 0) return take_handed_back(asio::buffer(into.data(), into.size()));
  if (!non_blocking()) return 0;
  std::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  return ec ? 0 : n;
}

Task<std::error_code> ConnectionStream::write_all(WriteBuffers buffers, ReplyPart part) {
  if (total_size(buffers) == 0) co_return std::error_code{};
  // Most replies fit what the socket takes at once.
  std::error_code ec;
  if (non_blocking()) {
    consume(buffers, socket_.write_some(buffers, ec));
    if (total_size(buffers) == 0) {
      yield_.replied();
      if (part == ReplyPart::Last) guard_->reply_written();
      co_return std::error_code{};
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  // The peer is not reading as fast as it is answered: each wait for room
  // may last the stall deadline, and the reply's waits together the message
  // deadline. The server's own time between them does not count.
  asio::steady_timer deadline(socket_.get_executor());
  while (total_size(buffers) > 0) {
    const auto began = MessageGuard::Clock::now();
    const MessageGuard::ByteDue due = guard_->room_due(began);
    if (due.at == MessageGuard::never()) {
      auto [failed, n] = co_await asio::async_write(socket_, buffers, use_tuple);
      if (failed) co_return failed;
      break;
    }
    deadline.expires_at(due.at);
    auto raced = co_await (socket_.async_write_some(buffers, use_tuple) || deadline.async_wait(use_tuple));
    guard_->waited_for_room(MessageGuard::Clock::now() - began);
    if (raced.index() == 1) {
      guard_->report_reply_late(due);
      co_return asio::error::timed_out;
    }
    auto [failed, n] = std::get<0>(raced);
    if (failed) co_return failed;
    consume(buffers, n);
  }
  if (part == ReplyPart::Last) guard_->reply_written();
  co_return std::error_code{};
}

}  // namespace corvelin::ipc
