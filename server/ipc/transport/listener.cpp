#include "server/ipc/transport/listener.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/ip_literal.hpp"
#include "common/runtime.hpp"
#include "common/unique_fd.hpp"
#include "server/ipc/transport/peer.hpp"

namespace corvelin::ipc {

namespace {

constexpr int kTcpBacklog = 128;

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
    if (auto endpoint = tcp_endpoint_of(storage)) {
      endpoint->port(port);
      out.push_back(*endpoint);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<IpcListener, IoError> register_listener(const asio::any_io_executor& ex, IpcListener::Kind kind,
                                                      asio::generic::stream_protocol protocol, UniqueFd& fd,
                                                      std::optional<OwnedFile> socket_file = std::nullopt) {
  IpcListener::Acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  fd.release();
  return IpcListener(kind, std::move(acceptor), protocol, std::move(socket_file));
}

std::expected<IpcListener, IoError> listen_tcp(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& at) {
  const int family = at.address().is_v4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 || ::listen(fd.get(), kTcpBacklog) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return register_listener(ex, IpcListener::Kind::Tcp, asio::generic::stream_protocol(family, IPPROTO_TCP), fd);
}

Task<std::expected<IpcListener, IoError>> bind_tcp(TcpListenAddress tcp) {
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  std::vector<asio::ip::tcp::endpoint> candidates;
  if (auto literal = ip_address_literal(tcp.host)) {
    candidates.emplace_back(*literal, tcp.port);
  } else {
    auto lookup = [host = tcp.host, port = tcp.port] { return resolve(host, port); };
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

// The system's error `code`, after what was being tried (the path named).
IoError failed_to(std::string what, int code) {
  return IoError::custom(IoError::kind_of_errno(code), fmt::format("{}: {}", what, IoError::from_errno(code).display()));
}

// Makes room for the socket at `path`. Only a socket nobody accepts on any
// more (left by a process that ended) is removed: a socket that answers
// belongs to a running server, which replacing it would leave unreachable,
// and any other kind of file is not ours to delete. Both stay where they are.
std::expected<void, IoError> clear_stale_socket(const std::string& path, const sockaddr_un& address,
                                                socklen_t length) {
  struct stat st {};
  // Nothing there, or nothing this process may look at: the bind tells which.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(IoError::custom(IoError::Kind::AlreadyExists,
                                           fmt::format("{} exists and is not a socket; it was left in place", path)));
  }
  // A Unix connect never waits: a listener takes it (or its queue is full),
  // a socket without one refuses it.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::unexpected(IoError::from_errno(errno));
  const int err = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
  if (err == ENOENT) return {};
  if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
    return std::unexpected(
        IoError::custom(IoError::Kind::AddrInUse, fmt::format("another instance is listening on {}", path)));
  }
  if (err != ECONNREFUSED) {
    return std::unexpected(failed_to(fmt::format("cannot tell whether another instance is listening on {}", path), err));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int failed = errno;
    return std::unexpected(failed_to(fmt::format("cannot remove the stale socket {}", path), failed));
  }
  return {};
}

std::expected<IpcListener, IoError> bind_uds(const asio::any_io_executor& ex, const std::string& path) {
  // A path holding a NUL byte names no file: touching the filesystem with it
  // would act on the part before the NUL.
  const bool names_a_file = path.find('\0') == std::string::npos;
  if (names_a_file) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(IoError::from_error_code(ec));
    }
  }
  auto address = unix_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  if (names_a_file) {
    if (auto cleared = clear_stale_socket(path, address->first, address->second); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  // The file just bound, before anyone else can replace it: the one the
  // listener may remove.
  std::optional<OwnedFile> socket_file = names_a_file ? own_file(path) : std::nullopt;
  return register_listener(ex, IpcListener::Kind::Unix, asio::generic::stream_protocol(AF_UNIX, 0), fd,
                           std::move(socket_file));
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> IpcListener::tcp_local() const {
  if (kind_ != Kind::Tcp) return std::nullopt;
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(const_cast<Acceptor&>(acceptor_).native_handle(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return std::nullopt;
  }
  return tcp_endpoint_of(storage);
}

Task<std::expected<IpcListener, IoError>> bind_listener(ListenAddress address) {
  if (auto* tcp = std::get_if<TcpListenAddress>(&address)) {
    TcpListenAddress taken = std::move(*tcp);
    co_return co_await bind_tcp(std::move(taken));
  }
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  co_return bind_uds(ex, std::get<UnixListenAddress>(address).path);
}

}  // namespace corvelin::ipc
