#include "server/ipc/transport/connection_stream.hpp"

#include <variant>

namespace corvelin::ipc {

void ConnectionStream::hand_back(std::string_view bytes) {
  pending_.erase(0, pending_begin_);
  pending_begin_ = 0;
  pending_.insert(0, bytes);
}

Task<ReadSome> ConnectionStream::read_some(std::span<char> into) {
  const auto stall = message_stall_deadline();
  // Between messages a connection may wait as long as it likes; and a read
  // with handed-back bytes pending does not wait at all.
  // Handed-back bytes say nothing of what the socket holds.
  const bool from_socket = handed_back() == 0;
  if (!guard_.in_message() || stall.count() == 0 || !from_socket) {
    auto [ec, n] = co_await async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
    co_return ReadSome{ec, n, from_socket && !ec && n < into.size()};
  }
  asio::steady_timer deadline(socket_.get_executor(), stall);
  auto raced =
      co_await (async_read_some(asio::buffer(into.data(), into.size()), use_tuple) || deadline.async_wait(use_tuple));
  if (raced.index() == 1) {
    guard_.report_stall(stall);
    co_return ReadSome{asio::error::timed_out, 0};
  }
  auto [ec, n] = std::get<0>(raced);
  co_return ReadSome{ec, n, !ec && n < into.size()};
}

std::size_t ConnectionStream::read_ready(std::span<char> into) {
  if (into.empty()) return 0;
  if (handed_back() > 0) return take_handed_back(asio::buffer(into.data(), into.size()));
  std::error_code ec;
  // Only synchronous calls see this flag; the socket's asynchronous
  // operations behave as before.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
  return ec ? 0 : n;
}

}  // namespace corvelin::ipc
