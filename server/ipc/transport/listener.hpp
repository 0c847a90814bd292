#pragma once
// The server's listening sockets and the accept loop over each: a Unix-domain
// or TCP endpoint bound as a non-blocking, close-on-exec listener; every
// accepted connection labelled and handed to a task of its own. A peer that
// exhausts descriptors or memory only slows accepting down; only a broken
// listener ends the loop.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc {

struct ConnectionServices;

// One accepted connection, Unix-domain or TCP. A stream in asio's sense
// (async_read_some, async_write_some), so the generic read and write
// algorithms work on it; closed when it is dropped.
class IpcStream {
 public:
  enum class Kind { Unix, Tcp };
  using Socket = asio::generic::stream_protocol::socket;
  using executor_type = Socket::executor_type;

  IpcStream(Kind kind, Socket socket) : kind_(kind), socket_(std::move(socket)) {}

  Kind kind() const { return kind_; }
  Socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The TCP peer's address, asked of the socket each time; nothing for a
  // Unix stream or when the socket cannot tell (the peer already left).
  std::optional<asio::ip::tcp::endpoint> tcp_peer() const;

 private:
  Kind kind_;
  Socket socket_;
};

// A bound, listening socket, registered with the runtime; closed when the
// accept loop that owns it ends.
class IpcListener {
 public:
  using Kind = IpcStream::Kind;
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

// Binds the endpoint. Tcp: a socket-address literal is used as it is, any
// other host is looked up on the blocking pool; the first address that binds
// (SO_REUSEADDR, backlog 128) wins, else the last error. Uds: the parent
// directories are created, whatever is at the path removed, then bound with
// the system's maximum backlog. MeshRelay cannot be bound. Logs nothing.
Task<std::expected<IpcListener, IoError>> bind_listener(const integrations::TransportEndpoint& endpoint);

// Announces the listener, then accepts until the listener itself fails and
// starts one task per connection running handle_connection. Transient accept
// failures (descriptor or memory exhaustion, aborted connections) are logged
// at most once a second and retried after a short pause. Ends only with the
// Io error of a broken listener (or by cancellation).
Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener,
                                                          std::shared_ptr<const ConnectionServices> services);

// "UDS", "TCP <peer address>", or "TCP unknown" when the peer cannot be read.
std::string peer_label(const IpcStream& stream);

// A socket address in its usual text form: 192.0.2.7:40522, [2001:db8::7]:40522,
// [fe80::1%2]:80, [::ffff:127.0.0.1]:40522 (IPv6 in the shortest form).
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

namespace detail {

// The pause after a transient accept failure.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

// One non-blocking accept on a listening descriptor: the new descriptor,
// non-blocking and close-on-exec, or minus the errno value. The seam through
// which tests make accepting fail.
using AcceptCall = std::function<int(int listener_fd)>;
int accept_connection(int listener_fd);

Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener,
                                                          std::shared_ptr<const ConnectionServices> services,
                                                          AcceptCall accept);

}  // namespace detail

}  // namespace corvelin::ipc
