#include "server/ipc/transport/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "server/ipc/transport/connection.hpp"

namespace corvelin::ipc {

namespace {

constexpr std::string_view kTarget = "corvelin::ipc::transport";
constexpr int kTcpBacklog = 128;

// Closes the descriptor unless it was handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::optional<asio::ip::tcp::endpoint> endpoint_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &storage, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &storage, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

template <class Query>
std::optional<asio::ip::tcp::endpoint> query_endpoint(int fd, Query query) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (query(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  return endpoint_of(storage);
}

std::string ipv6_text(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  if (address.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  std::array<unsigned, 8> segments{};
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of zero segments, if longer than one, becomes "::".
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < segments.size();) {
    std::size_t j = i;
    while (j < segments.size() && segments[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += fmt::format("{}{:x}", i == from ? "" : ":", segments[i]);
    return out;
  };
  if (best_len < 2) return join(0, segments.size());
  return join(0, best_start) + "::" + join(best_start + best_len, segments.size());
}

// "a.b.c.d:port" or "[v6]:port" (an optional numeric scope inside the
// brackets): the forms that bind without a lookup.
std::optional<asio::ip::tcp::endpoint> socket_address_literal(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = env::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port || text[colon + 1] == '+') return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.find('\0') != std::string::npos) return std::nullopt;
  if (in_addr v4; inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4, bytes.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), *port);
  }
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  host = host.substr(1, host.size() - 2);
  std::uint32_t scope = 0;
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    const auto parsed = env::parse_unsigned<std::uint32_t>(std::string_view(host).substr(percent + 1));
    if (!parsed || host[percent + 1] == '+') return std::nullopt;
    scope = *parsed;
    host.resize(percent);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &v6, bytes.size());
  return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, scope), *port);
}

// The system resolver's answer for a host name, in its order; blocking.
std::expected<std::vector<asio::ip::tcp::endpoint>, IoError> resolve(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
  if (rc != 0) {
    return std::unexpected(IoError::custom(IoError::Kind::Uncategorized,
                                           fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
  }
  std::vector<asio::ip::tcp::endpoint> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof storage));
    if (auto endpoint = endpoint_of(storage)) {
      endpoint->port(port);
      out.push_back(*endpoint);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<IpcListener, IoError> register_listener(const asio::any_io_executor& ex, IpcListener::Kind kind,
                                                      asio::generic::stream_protocol protocol, OwnedFd& fd) {
  IpcListener::Acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  fd.release();
  return IpcListener(kind, std::move(acceptor), protocol);
}

std::expected<IpcListener, IoError> listen_tcp(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& at) {
  const int family = at.address().is_v4() ? AF_INET : AF_INET6;
  OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 || ::listen(fd.get(), kTcpBacklog) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return register_listener(ex, IpcListener::Kind::Tcp, asio::generic::stream_protocol(family, IPPROTO_TCP), fd);
}

Task<std::expected<IpcListener, IoError>> bind_tcp(integrations::TcpEndpoint tcp) {
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  const std::string text = fmt::format("{}:{}", tcp.host, tcp.port);
  std::vector<asio::ip::tcp::endpoint> candidates;
  if (auto literal = socket_address_literal(text)) {
    candidates.push_back(*literal);
  } else {
    auto lookup = [host = text.substr(0, text.rfind(':')), port = tcp.port] { return resolve(host, port); };
    auto resolved = co_await rt::spawn_blocking(std::move(lookup));
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    candidates = std::move(*resolved);
  }
  std::optional<IoError> last;
  for (const auto& candidate : candidates) {
    auto listener = listen_tcp(ex, candidate);
    if (listener) co_return std::move(*listener);
    last = std::move(listener.error());
  }
  if (!last) last = IoError::custom(IoError::Kind::InvalidInput, "could not resolve to any address");
  co_return std::unexpected(std::move(*last));
}

// The socket address for a path, by the platform's rules: a leading NUL names
// an abstract socket; any other path must fit sun_path with its terminator.
std::expected<std::pair<sockaddr_un, socklen_t>, IoError> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto offset = offsetof(sockaddr_un, sun_path);
  if (!path.empty() && path.front() == '\0') {
    if (path.size() > sizeof addr.sun_path) {
      return std::unexpected(
          IoError::custom(IoError::Kind::InvalidInput, "abstract socket name must be shorter than SUN_LEN"));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return std::pair{addr, static_cast<socklen_t>(offset + path.size())};
  }
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "paths must not contain interior null bytes"));
  }
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return std::pair{addr, static_cast<socklen_t>(offset + path.size() + (path.empty() ? 0 : 1))};
}

std::expected<IpcListener, IoError> bind_uds(const asio::any_io_executor& ex, const std::string& path) {
  // A path holding a NUL byte names no file: touching the filesystem with it
  // would act on the part before the NUL.
  if (path.find('\0') == std::string::npos) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(IoError::from_error_code(ec));
    }
    // A stale socket or any other file goes; a directory stays (unlink
    // refuses it) and the bind below reports the address in use.
    ::unlink(path.c_str());
  }
  auto address = unix_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return register_listener(ex, IpcListener::Kind::Unix, asio::generic::stream_protocol(AF_UNIX, 0), fd);
}

std::expected<IpcStream, IoError> adopt(IpcListener& listener, const asio::any_io_executor& ex, int accepted) {
  OwnedFd fd(accepted);
  IpcStream::Socket socket(ex);
  std::error_code ec;
  socket.assign(listener.protocol(), fd.get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  fd.release();
  return IpcStream(listener.kind(), std::move(socket));
}

// Whether an accept error concerns one pending connection or the system's
// momentary resources rather than the listener itself.
bool is_transient_accept_error(int error) {
  switch (error) {
    // The process or the system is out of descriptors, buffers or memory.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The pending connection went away or failed before it was taken.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    // Network errors the kernel may pass on for the pending TCP connection.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// At most one warning a second, however fast accepting fails.
class AcceptWarnings {
 public:
  void failed(const IoError& error) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(1)) return;
    last_ = now;
    LOG_WARN(kTarget, "Transient accept error: {} — retrying", error.display());
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A cancelled wait ends the task as cancelled, the runtime's way; any other
// failure of the wait is the listener's.
std::expected<void, TransportError> after_wait(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) return std::unexpected(TransportError::io(IoError::from_error_code(ec)));
  return {};
}

// Labels the connection and hands it to a task of its own.
void start_connection(const asio::any_io_executor& ex, IpcStream stream,
                      const std::shared_ptr<const ConnectionServices>& services) {
  std::string label = peer_label(stream);
  LOG_DEBUG(kTarget, "{} connection accepted", label);
  rt::spawn(ex, handle_connection(std::move(stream), std::move(label), services), "ipc connection");
}

// The accept loop's two waits: for a connection, and the pause after a
// transient accept error.
Task<std::error_code> wait_readable(IpcListener& listener) {
  auto [ec] = co_await listener.acceptor().async_wait(asio::socket_base::wait_read, use_tuple);
  co_return ec;
}

Task<std::error_code> back_off(const asio::any_io_executor& ex) {
  asio::steady_timer pause(ex, detail::kAcceptBackoff);
  auto [ec] = co_await pause.async_wait(use_tuple);
  co_return ec;
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> IpcStream::tcp_peer() const {
  if (kind_ != Kind::Tcp) return std::nullopt;
  return query_endpoint(const_cast<Socket&>(socket_).native_handle(), ::getpeername);
}

std::optional<asio::ip::tcp::endpoint> IpcListener::tcp_local() const {
  if (kind_ != Kind::Tcp) return std::nullopt;
  return query_endpoint(const_cast<Acceptor&>(acceptor_).native_handle(), ::getsockname);
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  const auto v6 = address.to_v6();
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", ipv6_text(v6), v6.scope_id(), endpoint.port());
  return fmt::format("[{}]:{}", ipv6_text(v6), endpoint.port());
}

std::string peer_label(const IpcStream& stream) {
  if (stream.kind() == IpcStream::Kind::Unix) return "UDS";
  const auto peer = stream.tcp_peer();
  return peer ? "TCP " + socket_address_text(*peer) : "TCP unknown";
}

Task<std::expected<IpcListener, IoError>> bind_listener(const integrations::TransportEndpoint& endpoint) {
  if (const auto* tcp = endpoint.as_tcp()) {
    integrations::TcpEndpoint copy = *tcp;
    co_return co_await bind_tcp(std::move(copy));
  }
  if (const auto* uds = endpoint.as_uds()) {
    const auto ex = rt::unstranded(co_await asio::this_coro::executor);
    co_return bind_uds(ex, uds->path);
  }
  const auto* relay = endpoint.as_mesh_relay();
  co_return std::unexpected(IoError::custom(
      IoError::Kind::Unsupported,
      fmt::format("mesh relay ({}/{}) cannot be bound — register with Pellwick and let it route traffic",
                  relay->peer_id, relay->capability)));
}

namespace detail {

int accept_connection(int listener_fd) {
  const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener,
                                                          std::shared_ptr<const ConnectionServices> services,
                                                          AcceptCall accept) {
  LOG_INFO_F(kTarget, log::fields(log::debug("transport", listener.kind() == IpcListener::Kind::Unix ? "uds" : "tcp")),
             "IPC listener ready (G66)");
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  AcceptWarnings warnings;
  for (;;) {
    const int result = accept(listener.acceptor().native_handle());
    std::error_code ec;
    if (result == -EAGAIN || result == -EWOULDBLOCK) {
      ec = co_await wait_readable(listener);
    } else if (result < 0 && !is_transient_accept_error(-result)) {
      co_return std::unexpected(TransportError::io(IoError::from_errno(-result)));
    } else if (auto stream = result < 0 ? std::unexpected(IoError::from_errno(-result)) : adopt(listener, ex, result)) {
      start_connection(ex, std::move(*stream), services);
    } else {
      warnings.failed(stream.error());
      ec = co_await back_off(ex);
    }
    if (auto waited = after_wait(ec); !waited) co_return waited;
  }
}

}  // namespace detail

Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener,
                                                          std::shared_ptr<const ConnectionServices> services) {
  return detail::run_accept_loop(std::move(listener), std::move(services), detail::accept_connection);
}

}  // namespace corvelin::ipc
