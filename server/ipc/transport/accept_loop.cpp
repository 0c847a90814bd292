#include "server/ipc/transport/accept_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"
#include "common/unique_fd.hpp"

namespace corvelin::ipc {

namespace {

// The accepted descriptor as a stream of `ex`; a failure (memory too short
// for the socket's state included) closes it.
std::expected<ConnectionStream, IoError> adopt(IpcListener& listener, const asio::any_io_executor& ex, int accepted) {
  UniqueFd owned(accepted);
  try {
    ConnectionStream::Socket socket(ex);
    std::error_code ec;
    socket.assign(listener.protocol(), owned.get(), ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    owned.release();  // the socket owns it now
    return ConnectionStream(std::move(socket));
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::from_errno(ENOMEM));
  }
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
    LOG_WARN(kTransportTarget, "Transient accept error: {} — retrying", error.display());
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

// The peer is read here, once: the handler and everything after it use this
// record, never the socket's address again.
Peer read_peer(IpcListener::Kind kind, ConnectionStream& stream) {
  if (kind == IpcListener::Kind::Unix) return unix_peer();
  return read_tcp_peer(stream.socket().native_handle());
}

// One ERROR line a minute for connections ended by memory running out, the
// others of that minute counted in the summary line after it: when memory
// runs short, every connection may meet it. Never throws: a line that cannot
// be made (memory ran out again) is lost, and the connection has ended
// either way.
void connection_out_of_memory(std::string_view peer) noexcept {
  static constexpr std::string_view kFormat = "{} connection ended: out of memory; the others are served on";
  static log::RepeatLimiter site(log::limiter_registry(), log::Level::Error, kTransportTarget, kFormat, 1,
                                 std::chrono::minutes(1));
  try {
    if (!log::enabled(log::Level::Error, kTransportTarget) || !site.admit(log::LimitClock::now())) return;
    log::emit(log::Level::Error, kTransportTarget, fmt::format(kFormat, peer));
  } catch (...) {
  }
}

// A connection's task, from its first byte to its end. Memory that runs out
// anywhere in it ends this connection alone (its state is freed as the
// exception leaves it), under the limited ERROR above; any other failure is
// the runtime's to report.
Task<void> run_connection(Task<void> connection, std::string peer) {
  bool out_of_memory = false;
  try {
    co_await std::move(connection);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  if (out_of_memory) connection_out_of_memory(peer);
}

// Reads the peer and hands the connection to a task of its own on `ex`,
// the executor its socket is bound to. False when memory ran out before
// the task started: the connection is closed (its stream goes with the
// handler's arguments), and the caller backs off as after any transient
// failure.
bool start_connection(const asio::any_io_executor& ex, IpcListener::Kind kind, ConnectionStream stream,
                      const ConnectionHandler& handler) {
  try {
    Peer peer = read_peer(kind, stream);
    LOG_DEBUG(kTransportTarget, "{} connection accepted", peer.label);
    stream.name_peer(peer.label);
    std::string label = peer.label;
    rt::spawn(ex, run_connection(handler(std::move(stream), std::move(peer)), std::move(label)), "ipc connection");
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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


// Accepts until the listener itself fails: its Io error.
Task<std::expected<void, TransportError>> accept_until_broken(IpcListener listener, ConnectionHandler handler,
                                                              detail::AcceptCall accept) {
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);
  AcceptWarnings warnings;
  for (;;) {
    const int result = accept(listener.acceptor().native_handle());
    std::error_code ec;
    if (result == -EAGAIN) {  // EWOULDBLOCK is the same value here
      ec = co_await wait_readable(listener);
    } else if (result < 0 && !is_transient_accept_error(-result)) {
      co_return std::unexpected(TransportError::io(IoError::from_errno(-result)));
    } else if (const auto home = rt::next_worker(ex);
               auto stream = result < 0 ? std::unexpected(IoError::from_errno(-result)) : adopt(listener, home, result)) {
      if (!start_connection(home, listener.kind(), std::move(*stream), handler)) {
        warnings.failed(IoError::from_errno(ENOMEM));
        ec = co_await back_off(ex);
      }
    } else {
      warnings.failed(stream.error());
      ec = co_await back_off(ex);
    }
    if (auto waited = after_wait(ec); !waited) co_return waited;
  }
}

}  // namespace

namespace detail {

int accept_connection(int listener_fd) {
  const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener, ConnectionHandler handler,
                                                          AcceptCall accept, std::shared_ptr<AcceptStop> stop) {
  LOG_INFO_F(kTransportTarget, log::fields(log::debug("transport", listener.kind() == IpcListener::Kind::Unix ? "uds" : "tcp")),
             "IPC listener ready (G66)");
  co_return co_await accept_connections(std::move(listener), std::move(handler), std::move(accept), std::move(stop));
}

Task<std::expected<void, TransportError>> accept_connections(IpcListener listener, ConnectionHandler handler,
                                                             AcceptCall accept, std::shared_ptr<AcceptStop> stop) {
  // The listener belongs to the accepting side and closes as the race ends.
  auto ended = co_await (accept_until_broken(std::move(listener), std::move(handler), std::move(accept)) ||
                         stop->stopped());
  if (ended.index() == 1) co_return std::expected<void, TransportError>{};
  co_return std::get<0>(std::move(ended));
}

}  // namespace detail

void AcceptStop::stop() { channel_.try_send(std::error_code{}, true); }

Task<void> AcceptStop::stopped() {
  auto [ec, value] = co_await channel_.async_receive(use_tuple);
  (void)ec;
  (void)value;
}

namespace {

Task<std::expected<void, TransportError>> listening_loop(IpcListener listener, ConnectionHandler handler,
                                                         const ListeningOptions& options,
                                                         std::shared_ptr<AcceptStop> stop) {
  if (options.announce) {
    return detail::run_accept_loop(std::move(listener), std::move(handler), options.accept, std::move(stop));
  }
  return detail::accept_connections(std::move(listener), std::move(handler), options.accept, std::move(stop));
}

}  // namespace

Listening::Listening(const asio::any_io_executor& ex, IpcListener listener, ConnectionHandler handler,
                     std::string name, ListeningOptions options)
    : stop_(options.stop ? options.stop : std::make_shared<AcceptStop>(ex)),
      socket_file_(listener.socket_file()),
      loop_(rt::spawn_joinable(ex, listening_loop(std::move(listener), std::move(handler), options, stop_),
                               std::move(name))) {}

Task<std::expected<void, TransportError>> Listening::ended() {
  auto joined = co_await loop_.join();
  if (!joined) co_return std::unexpected(TransportError::task(joined.error()));
  co_return std::move(*joined);
}

Task<std::expected<bool, IoError>> Listening::remove_socket_file() {
  if (!socket_file_) co_return false;
  // A named callable: g++ 12 mishandles temporaries built inside co_await.
  auto remove = [file = *std::exchange(socket_file_, std::nullopt)] { return remove_owned_file(file); };
  std::expected<bool, IoError> removed = false;
  try {
    removed = co_await rt::spawn_blocking(std::move(remove));
  } catch (const std::exception& failure) {
    removed = std::unexpected(IoError::custom(IoError::Kind::Other, failure.what()));
  }
  co_return removed;
}

}  // namespace corvelin::ipc
