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

}  // namespace corvelin::ipc
