#pragma once
// A connection inside the process: one end of a Unix socket pair as the
// server's ConnectionStream, the other as the test's blocking peer.
#include <sys/socket.h>

#include <utility>

#include <gtest/gtest.h>

#include "common/asio.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "support/socket_peer.hpp"

namespace corvelin::ipc::testing {

inline std::pair<ConnectionStream, SocketPeer> stream_pair(const asio::any_io_executor& ex) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ConnectionStream::Socket socket(ex, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  return {ConnectionStream(std::move(socket)), SocketPeer(fds[1])};
}

}  // namespace corvelin::ipc::testing
