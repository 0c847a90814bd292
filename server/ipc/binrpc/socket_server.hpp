#pragma once
// The binary RPC socket: a Unix socket of its own beside the JSON-RPC
// socket, every connection on it served by the binary channel until the
// server is told to stop. It is bound, served, stopped and its file removed
// as every listener's is (Listening): the file goes at the stop, only while
// it is still the file this server bound, so a socket another instance has
// since put at the path survives. Accepting that keeps failing slows down
// rather than spins.
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/transport/accept_loop.hpp"
#include "server/ipc/transport/listener.hpp"

namespace corvelin::ipc {

struct BoundBinaryRpcSocket {
  std::string path;
  IpcListener listener;  // with the socket file as bound
};

// Binds the path as every Unix listener is bound: the parent directory
// created, only a socket nothing accepts on replaced, anything else refused.
Task<std::expected<BoundBinaryRpcSocket, IoError>> bind_binary_rpc_socket(std::string path);

// Announces the socket, serves its connections until `stop`, then closes it
// and removes its file while it is still ours. Each connection is served
// with the server's `services` (the core, and the stop flag). An error
// only when the listener itself broke (the file is removed first all the
// same).
Task<std::expected<void, IoError>> serve_bound_binary_rpc_socket(BoundBinaryRpcSocket socket,
                                                                 std::shared_ptr<const Services> services,
                                                                 std::shared_ptr<AcceptStop> stop);

namespace detail {
// What runs each accepted connection: the binary channel with a hold on
// `services`; the task it returns holds everything it needs.
ConnectionHandler connection_handler(std::shared_ptr<const Services> services);

// The same with the accept call a test makes fail.
Task<std::expected<void, IoError>> serve_bound_binary_rpc_socket(BoundBinaryRpcSocket socket,
                                                                 std::shared_ptr<const Services> services,
                                                                 std::shared_ptr<AcceptStop> stop,
                                                                 AcceptCall accept);
}  // namespace detail

}  // namespace corvelin::ipc
