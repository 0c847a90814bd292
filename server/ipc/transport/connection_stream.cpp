#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

void ConnectionStream::hand_back(std::string_view bytes) {
  pending_.erase(0, pending_begin_);
  pending_begin_ = 0;
  pending_.insert(0, bytes);
}

Task<ReadSome> ConnectionStream::read_some(std::span<char> into) {
  auto [ec, n] = co_await async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  co_return ReadSome{ec, n};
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
