#include "server/ipc/binrpc/socket_server.hpp"

#include <utility>
#include <variant>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "common/runtime.hpp"

namespace corvelin::ipc {
namespace {

// Removes the socket file while it is still the one bound, with the lines
// that tell how that went; nothing when it is another file.
Task<void> clean_up_socket_file(Listening& listening, const std::string& path) {
  const auto removed = co_await listening.remove_socket_file();
  if (!removed) {
    LOG_WARN_F(kBinaryRpcTarget,
               log::fields(log::display("path", path), log::display("error", removed.error().display())),
               "failed to clean up {} UDS socket", BINARY_PROTOCOL_NAME);
  } else if (*removed) {
    LOG_DEBUG_F(kBinaryRpcTarget, log::fields(log::display("path", path)), "cleaned up {} UDS socket",
                BINARY_PROTOCOL_NAME);
  }
}

}  // namespace

Task<std::expected<BoundBinaryRpcSocket, IoError>> bind_binary_rpc_socket(std::string path) {
  // The listener's own rule decides what may be replaced at the path.
  ListenAddress address = UnixListenAddress{path};
  auto listener = co_await bind_listener(std::move(address));
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  co_return BoundBinaryRpcSocket{std::move(path), std::move(*listener)};
}

Task<std::expected<void, IoError>> serve_bound_binary_rpc_socket(BoundBinaryRpcSocket socket,
                                                                 std::shared_ptr<const Services> services,
                                                                 std::shared_ptr<AcceptStop> stop) {
  return detail::serve_bound_binary_rpc_socket(std::move(socket), std::move(services), std::move(stop),
                                               detail::accept_connection);
}

namespace detail {

ConnectionHandler connection_handler(std::shared_ptr<const Services> services) {
  // The task gets its own hold on the services: the handler, and anything it
  // captures, goes with the accept loop at the stop, which a connection task
  // not yet started would outlive. Every caller of this socket is answered:
  // no request passes the front.
  return [services = std::move(services)](ConnectionStream stream, Peer) {
    return serve_binary_rpc_connection(std::move(stream), services, std::nullopt);
  };
}

Task<std::expected<void, IoError>> serve_bound_binary_rpc_socket(BoundBinaryRpcSocket socket,
                                                                 std::shared_ptr<const Services> services,
                                                                 std::shared_ptr<AcceptStop> stop,
                                                                 AcceptCall accept) {
  LOG_INFO_F(kBinaryRpcTarget, log::fields(log::display("path", socket.path)), "{} binary UDS listening (C2 dual-socket)",
             BINARY_PROTOCOL_NAME);
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  // The listener belongs to the accept loop and closes as the loop ends.
  // Accepting that keeps failing backs off there instead of spinning.
  Listening listening(ex, std::move(socket.listener), connection_handler(std::move(services)), "binary rpc accept loop",
                      ListeningOptions{.announce = false, .stop = std::move(stop), .accept = std::move(accept)});
  auto ended = co_await listening.ended();
  if (!ended) {
    co_await clean_up_socket_file(listening, socket.path);
    const IoError* io = ended.error().io_error();
    co_return std::unexpected(io ? *io : IoError::custom(IoError::Kind::Other, ended.error().display()));
  }
  LOG_INFO(kBinaryRpcTarget, "{} UDS server shutting down gracefully", BINARY_PROTOCOL_NAME);
  co_await clean_up_socket_file(listening, socket.path);
  LOG_INFO(kBinaryRpcTarget, "{} UDS server stopped", BINARY_PROTOCOL_NAME);
  co_return std::expected<void, IoError>{};
}

}  // namespace detail

}  // namespace corvelin::ipc
