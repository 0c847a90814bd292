#pragma once
// The server's listening sockets: a Unix-domain or TCP endpoint bound as a
// non-blocking, close-on-exec listener registered with the runtime. What is
// done with the connections it accepts is the accept loop's business.
#include <expected>
#include <optional>
#include <utility>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "integrations/endpoints.hpp"

namespace corvelin::ipc {

// A bound, listening socket, registered with the runtime; closed when the
// accept loop that owns it ends.
class IpcListener {
 public:
  enum class Kind { Unix, Tcp };
  using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

  IpcListener(Kind kind, Acceptor acceptor, asio::generic::stream_protocol protocol)
      : kind_(kind), acceptor_(std::move(acceptor)), protocol_(protocol) {}

  Kind kind() const { return kind_; }
  Acceptor& acceptor() { return acceptor_; }
  // The protocol of the connections it accepts.
  asio::generic::stream_protocol protocol() const { return protocol_; }
  // The bound address of a TCP listener (for a port chosen by the system).
  std::optional<asio::ip::tcp::endpoint> tcp_local() const;

 private:
  Kind kind_;
  Acceptor acceptor_;
  asio::generic::stream_protocol protocol_;
};

// Binds the endpoint. Tcp: an IP address literal is used as it is, any
// other host is looked up on the blocking pool; the first address that binds
// (SO_REUSEADDR, backlog 128) wins, else the last error. Uds: the parent
// directories are created, then bound with the system's maximum backlog.
// A socket already at the path is removed only when nothing accepts on it;
// a socket that answers ("another instance is listening on <path>") and any
// file that is not a socket are errors naming the path, and stay in place.
// MeshRelay cannot be bound. Logs nothing.
Task<std::expected<IpcListener, IoError>> bind_listener(const integrations::TransportEndpoint& endpoint);

}  // namespace corvelin::ipc
