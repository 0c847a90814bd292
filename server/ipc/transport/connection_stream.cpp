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
  // Between messages a connection may wait as long as it likes; and a read
  // with handed-back bytes pending does not wait at all.
  // Handed-back bytes say nothing of what the socket holds.
  const bool from_socket = handed_back() == 0;
  const MessageGuard::ByteDue due = guard_.in_message() && from_socket
                                        ? guard_.next_byte_due(MessageGuard::Clock::now())
                                        : MessageGuard::ByteDue{MessageGuard::never()};
  if (due.at == MessageGuard::never()) {
    auto [ec, n] = co_await async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    co_return ReadSome{ec, n, from_socket && !ec && n < into.size()};
  }
  asio::steady_timer deadline(socket_.get_executor(), due.at);
  auto raced =
      co_await (async_read_some(asio::buffer(into.data(), into.size()), use_tuple) || deadline.async_wait(use_tuple));
  if (raced.index() == 1) {
    guard_.report_late(due);
    co_return ReadSome{asio::error::timed_out, 0};
  }
  auto [ec, n] = std::get<0>(raced);
  co_return ReadSome{ec, n, !ec && n < into.size()};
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

Task<std::error_code> ConnectionStream::write_all(WriteBuffers buffers) {
  if (total_size(buffers) == 0) co_return std::error_code{};
  // Most replies fit what the socket takes at once.
  std::error_code ec;
  if (non_blocking()) {
    consume(buffers, socket_.write_some(buffers, ec));
    if (total_size(buffers) == 0) co_return std::error_code{};
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  }
  const auto stall = guard_.stall_deadline();
  if (stall.count() == 0) {
    auto [failed, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    co_return failed;
  }
  // The peer is not reading as fast as it is answered: each wait for room
  // may last the stall deadline, and starts again whenever bytes go out.
  asio::steady_timer deadline(socket_.get_executor());
  while (total_size(buffers) > 0) {
    deadline.expires_after(stall);
    auto raced = co_await (socket_.async_write_some(buffers, use_tuple) || deadline.async_wait(use_tuple));
    if (raced.index() == 1) {
      guard_.report_reply_stall();
      co_return asio::error::timed_out;
    }
    auto [failed, n] = std::get<0>(raced);
    if (failed) co_return failed;
    consume(buffers, n);
  }
  co_return std::error_code{};
}

}  // namespace corvelin::ipc
