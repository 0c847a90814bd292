#pragma once
// Runs a server-side coroutine against one connection that is fed the fuzz
// input: a Unix socket pair inside the process, the server end handed over
// as a ConnectionStream, the client end writing the input, ending its output and
// collecting all that comes back until the server closes. No network, no
// threads: one io_context, run until both sides are done.
#include <sys/socket.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::fuzz {

using ServerSide = std::function<Task<void>(ipc::ConnectionStream stream)>;

inline Task<void> client_side(asio::local::stream_protocol::socket socket, std::string_view input, std::string& received) {
  // A server that refuses early may close before reading everything: the
  // write's error is expected then, and so is a reset on the read.
  co_await asio::async_write(socket, asio::buffer(input), use_tuple);
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    received.append(buffer, n);
    if (ec) break;
  }
}

// Everything the server wrote back.
inline std::string run_connection(std::string_view input, const ServerSide& server) {
  // Kept for the process: an io_context per input would cost an epoll
  // descriptor and a thread-local setup each time.
  static asio::io_context io;
  io.restart();
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  ipc::ConnectionStream::Socket server_socket(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  asio::local::stream_protocol::socket client_socket(io, asio::local::stream_protocol(), fds[1]);

  std::string received;
  int finished = 0;
  auto done = [&finished](std::exception_ptr error) {
    // Nothing may escape a connection's task.
    if (error) std::rethrow_exception(error);
    ++finished;
  };
  asio::co_spawn(io, server(ipc::ConnectionStream(std::move(server_socket))), done);
  asio::co_spawn(io, client_side(std::move(client_socket), input, received), done);
  io.run();
  FUZZ_CHECK(finished == 2);
  return received;
}

}  // namespace corvelin::fuzz
