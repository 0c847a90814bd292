#pragma once
// The server's listening sockets: a Unix socket path or a TCP address bound
// as a non-blocking, close-on-exec listener registered with the runtime. What
// is done with the connections it accepts is the accept loop's business.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "server/ipc/transport/socket_files.hpp"

namespace corvelin::ipc {

// A Unix socket path; a leading NUL byte names an abstract socket, which has
// no file.
struct UnixListenAddress {
  std::string path;
};

// A TCP host, an IP address literal (an IPv6 one bracketed or not) or a name
// to look up, and a port (0: the system's choice).
struct TcpListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Where a listener binds.
using ListenAddress = std::variant<UnixListenAddress, TcpListenAddress>;

// A bound, listening socket, registered with the runtime; closed when the
// accept loop that owns it ends. A Unix listener bound at a path holds the
// identity of the file it created there, so that the file is removed later
// only while it is still that file.
class IpcListener {
 public:
  enum class Kind { Unix, Tcp };
  using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

  IpcListener(Kind kind, Acceptor acceptor, asio::generic::stream_protocol protocol,
              std::optional<OwnedFile> socket_file = std::nullopt)
      : kind_(kind), acceptor_(std::move(acceptor)), protocol_(protocol), socket_file_(std::move(socket_file)) {}

  Kind kind() const { return kind_; }
  Acceptor& acceptor() { return acceptor_; }
  // The protocol of the connections it accepts.
  asio::generic::stream_protocol protocol() const { return protocol_; }
  // The bound address of a TCP listener (for a port chosen by the system).
  std::optional<asio::ip::tcp::endpoint> tcp_local() const;
  // The socket file as this listener created it; none for TCP and for an
  // abstract socket.
  const std::optional<OwnedFile>& socket_file() const { return socket_file_; }

 private:
  Kind kind_;
  Acceptor acceptor_;
  asio::generic::stream_protocol protocol_;
  std::optional<OwnedFile> socket_file_;
};

// Binds the address. Tcp: an IP address literal is used as it is, any
// other host is looked up on the blocking pool; the first address that binds
// (SO_REUSEADDR, backlog 128) wins, else the last error. Unix: the parent
// directories are created, then bound with the system's maximum backlog.
// A socket already at the path is removed only when nothing accepts on it;
// a socket that answers ("another instance is listening on <path>") and any
// file that is not a socket are errors naming the path, and stay in place.
// Logs nothing.
Task<std::expected<IpcListener, IoError>> bind_listener(ListenAddress address);

}  // namespace corvelin::ipc
