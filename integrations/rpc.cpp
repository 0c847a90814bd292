#include "integrations/rpc.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/charged_buffer.hpp"
#include "common/env.hpp"
#include "common/io_error.hpp"
#include "common/json_read.hpp"
#include "common/line_reader.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "integrations/endpoints.hpp"
#include "integrations/zarn_client.hpp"

namespace corvelin::integrations {
namespace {

using json::Json;
using json::JsonError;
using Clock = std::chrono::steady_clock;
using Uds = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;

// Where a deadline goes when "now + timeout" does not fit the clock.
constexpr auto kFarFuture = std::chrono::seconds(86400LL * 365 * 30);

// Shared by every call of the process, over any transport; the first id is 1.
std::atomic<std::uint64_t> next_request_id{1};

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return now + kFarFuture;
  return now + timeout;
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A connected socket read and written without blocking the thread: each
// operation tries first and waits for readiness only when it must, so that
// an operation that can complete at once does so even when its deadline has
// already passed. Lines are read through the shared bounded line reader.
template <class Socket>
class SocketLines final : public LineStream, public ByteSource {
 public:
  explicit SocketLines(Socket socket) : socket_(std::move(socket)) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
  }

  // The deadline of the operations that follow; a fresh phase clears the flag.
  void set_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    timed_out_ = false;
  }
  // Whether the last failure was the deadline passing.
  bool timed_out() const { return timed_out_; }

  Task<std::expected<void, IoError>> write_all(std::string bytes) override { co_return co_await write_text(bytes); }

  // Writes every byte of `bytes`, which stay valid until it returns.
  Task<std::expected<void, IoError>> write_text(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
      if (would_block(ec)) {
        if (auto failed = co_await wait(Socket::wait_write)) co_return std::unexpected(IoError::from_error_code(failed));
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec) co_return std::unexpected(IoError::from_error_code(ec));
      if (n == 0) co_return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
      done += n;
    }
    co_return std::expected<void, IoError>{};
  }

  Task<std::expected<std::string, IoError>> read_line(std::string_view what) override {
    const std::string label(what);
    // A fresh reader per line: what it read past the line goes with it.
    LineReader reader(*this);
    const auto outcome = co_await reader.read_line(kMaxLineBytes);
    switch (outcome.status) {
      case LineReader::Status::Failed:
        co_return std::unexpected(IoError::from_error_code(outcome.error));
      case LineReader::Status::TooLong:
        co_return std::unexpected(
            IoError::custom(IoError::Kind::InvalidData, fmt::format("{} line exceeds {} bytes", label, kMaxLineBytes)));
      case LineReader::Status::End:
      case LineReader::Status::Line:
        break;
    }
    if (!utf8::is_valid(reader.line())) {
      co_return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
    }
    co_return std::string(reader.line());
  }

  Task<ReadSome> read_some(std::span<char> into) override {
    for (;;) {
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
      if (would_block(ec)) {
        if (auto failed = co_await wait(Socket::wait_read)) co_return ReadSome{failed, 0};
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      co_return ReadSome{ec, n};
    }
  }

 private:
  // Until the socket is ready for `what` (no error), or the deadline passes
  // (timed_out, and the flag set).
  Task<std::error_code> wait(typename Socket::wait_type what) {
    if (Clock::now() >= deadline_) co_return expired();
    asio::steady_timer timer(socket_.get_executor(), deadline_);
    auto raced = co_await (socket_.async_wait(what, use_tuple) || timer.async_wait(use_tuple));
    if (raced.index() == 1) co_return expired();
    const auto [ec] = std::get<0>(raced);
    co_return ec;
  }

  std::error_code expired() {
    timed_out_ = true;
    return asio::error::timed_out;
  }

  Socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
};

struct ConnectOutcome {
  bool timed_out = false;
  std::error_code error;
};

// A peer whose queue of pending connections is full refuses the connect at
// once (a Unix socket's EAGAIN, ENOBUFS); a moment later there may be room.
bool backlog_full(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() && (ec.value() == EAGAIN || ec.value() == ENOBUFS);
}

constexpr std::chrono::milliseconds kFirstConnectPause{5};
constexpr std::chrono::milliseconds kLongestConnectPause{100};

std::error_code system_error_of(int err) { return std::error_code(err, asio::error::get_system_category()); }

// One connect of an open socket. The system call is made here rather than by
// asio: asio takes a Unix socket's EAGAIN for a connect in progress, and the
// socket, writable while unconnected, would then pass for connected.
template <class Socket>
Task<ConnectOutcome> connect_once(Socket& socket, const typename Socket::endpoint_type& target,
                                  Clock::time_point deadline) {
  ConnectOutcome out;
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    out.error = ec;
    co_return out;
  }
  if (::connect(socket.native_handle(), target.data(), static_cast<socklen_t>(target.size())) == 0) co_return out;
  const int err = errno;
  if (err != EINPROGRESS && err != EINTR) {
    out.error = system_error_of(err);
    co_return out;
  }
  // In progress: done when the socket turns writable, with SO_ERROR telling how.
  if (Clock::now() >= deadline) {
    out.timed_out = true;
    co_return out;
  }
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto raced = co_await (socket.async_wait(Socket::wait_write, use_tuple) || timer.async_wait(use_tuple));
  if (raced.index() == 1) {
    out.timed_out = true;
    co_return out;
  }
  if (const auto [waited] = std::get<0>(raced); waited) {
    out.error = waited;
    co_return out;
  }
  int so_error = 0;
  socklen_t len = sizeof(so_error);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) out.error = system_error_of(so_error);
  co_return out;
}

// Opens `socket` and connects it to `target` before `deadline`. When the
// deadline has already passed, one attempt that must complete at once. A
// peer whose backlog is full is tried again after a short pause, doubling up
// to 100 ms, while the deadline leaves room for the pause.
template <class Socket>
Task<ConnectOutcome> connect_within(Socket& socket, typename Socket::endpoint_type target,
                                    Clock::time_point deadline) {
  auto pause = kFirstConnectPause;
  for (;;) {
    ConnectOutcome out;
    std::error_code ec;
    socket.open(target.protocol(), ec);
    if (ec) {
      out.error = ec;
      co_return out;
    }
    out = co_await connect_once(socket, target, deadline);
    if (out.timed_out || !backlog_full(out.error)) co_return out;
    if (Clock::now() + pause >= deadline) {
      // No room for another try: a deadline already passed reads as a timeout.
      if (Clock::now() >= deadline) out = ConnectOutcome{true, {}};
      co_return out;
    }
    socket.close(ec);  // a refused socket is not reused
    asio::steady_timer timer(socket.get_executor(), pause);
    co_await timer.async_wait(use_tuple);
    pause = std::min(pause * 2, kLongestConnectPause);
  }
}

struct Resolved {
  bool timed_out = false;
  std::error_code error;
  std::vector<Tcp::endpoint> endpoints;
};

// A lookup that cannot be cancelled: it finishes on the resolver's thread
// whenever it does, and a call that stopped waiting simply drops its answer.
struct PendingLookup {
  PendingLookup(const asio::any_io_executor& ex, Clock::time_point deadline) : resolver(ex), signal(ex, deadline) {}
  Tcp::resolver resolver;
  asio::steady_timer signal;  // cancelled when the answer is in
  std::optional<Resolved> answer;
};

// Runs on a strand of its own, so that the lookup's completion and the wait
// for it never run at once.
Task<Resolved> resolve_on_strand(std::string host, std::uint16_t port, Clock::time_point deadline) {
  const auto strand = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>(strand, deadline);
  // asio makes the resolver's thread at a context's first lookup: when it
  // cannot (memory or threads exhausted), this call fails with that error,
  // and the caller reports it as it reports any lookup that failed.
  std::error_code unstarted;
  try {
    pending->resolver.async_resolve(
        host, std::to_string(port), Tcp::resolver::numeric_service,
        asio::bind_executor(strand, [pending](std::error_code ec, Tcp::resolver::results_type results) {
          Resolved answer;
          answer.error = ec;
          for (const auto& entry : results) answer.endpoints.push_back(entry.endpoint());
          pending->answer = std::move(answer);
          pending->signal.cancel();
        }));
  } catch (const std::system_error& e) {
    unstarted = e.code();
  }
  if (unstarted) {
    Resolved failed;
    failed.error = unstarted;
    co_return failed;
  }
  co_await pending->signal.async_wait(use_tuple);
  if (pending->answer) co_return std::move(*pending->answer);
  Resolved late;
  late.timed_out = true;
  co_return late;
}

Task<Resolved> resolve_within(std::string host, std::uint16_t port, Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), resolve_on_strand(std::move(host), port, deadline),
                                    asio::use_awaitable);
}

// The request line into `line`, charged as it grows against the buffer's
// share (a request carrying a peer's texts, a handshake's verify call).
void write_request_line(ChargedBuffer& line, std::string_view method, const std::optional<Json>& params,
                        std::uint64_t id) {
  // Members in declared order; "params" only when the caller gave some.
  line += R"({"jsonrpc":"2.0","method":)";
  json::append_string(line, method);
  if (params) {
    line += R"(,"params":)";
    json::append_compact(line, *params);
  }
  line += fmt::format(R"(,"id":{}}})", id);
  line += '\n';
}

std::expected<std::pair<std::int32_t, std::string>, JsonError> read_error_object(const Json& v) {
  const auto* members = v.get_ptr<const Json::object_t*>();
  if (members == nullptr) return std::unexpected(json::invalid_type(v, "struct RpcResponseError"));
  const auto code_it = members->find("code");
  if (code_it == members->end()) return std::unexpected(json::missing_field("code"));
  auto code = json::as_i32(code_it->second);
  if (!code) return std::unexpected(code.error());
  const auto message_it = members->find("message");
  if (message_it == members->end()) return std::unexpected(json::missing_field("message"));
  auto message = json::as_string(message_it->second);
  if (!message) return std::unexpected(message.error());
  return std::pair{*code, **message};
}

std::unexpected<RpcError> unreadable(const JsonError& e) {
  return std::unexpected(RpcError::parse(fmt::format("response: {}", e.display())));
}

// The reply's "error" wins over its "result"; "jsonrpc", "id" and any other
// member are not looked at. A null "error" or "result" counts as absent.
std::expected<Json, RpcError> read_response(std::string_view line) {
  auto parsed = json::parse_strict(env::trim(line));
  if (!parsed) return unreadable(parsed.error());
  auto* members = (*parsed)->get_ptr<Json::object_t*>();
  if (members == nullptr) return unreadable(json::invalid_type(**parsed, "struct RpcResponse"));
  const auto error_it = members->find("error");
  if (error_it != members->end() && !error_it->second.is_null()) {
    auto error = read_error_object(error_it->second);
    if (!error) return unreadable(error.error());
    return std::unexpected(RpcError::rpc(error->first, std::move(error->second)));
  }
  const auto result_it = members->find("result");
  if (result_it == members->end() || result_it->second.is_null()) {
    return std::unexpected(RpcError::parse("null result"));
  }
  return std::move(result_it->second);
}

// Steps after the connect, on the open connection; it closes when the call ends.
template <class Socket>
Task<std::expected<Json, RpcError>> converse(Socket socket, std::string method, std::optional<Json> params,
                                             std::chrono::milliseconds timeout, bool zarn_handshake,
                                             MessageGuard* share) {
  SocketLines<Socket> connection(std::move(socket));
  if (zarn_handshake) {
    connection.set_deadline(deadline_after(timeout));
    auto shaken = co_await zarn_client_handshake(connection);
    if (!shaken) {
      if (connection.timed_out()) co_return std::unexpected(RpcError::timeout("ZARN handshake timed out"));
      co_return std::unexpected(RpcError::io(fmt::format("ZARN handshake failed: {}", shaken.error().display())));
    }
  }
  const std::uint64_t id = next_request_id.fetch_add(1);
  // A peer that never reads must not hold the call forever either.
  connection.set_deadline(deadline_after(timeout));
  ChargedBuffer line(share);
  write_request_line(line, method, params, id);
  if (line.refused()) co_return std::unexpected(RpcError::io("the request would pass the message budget"));
  auto sent = co_await connection.write_text(line.view());
  // Not held while the reply is awaited.
  line.release();
  if (!sent) {
    if (connection.timed_out()) co_return std::unexpected(RpcError::timeout("writing request"));
    co_return std::unexpected(RpcError::io(fmt::format("write: {}", sent.error().display())));
  }
  connection.set_deadline(deadline_after(timeout));
  auto reply = co_await connection.read_line("reply");
  if (!reply) {
    if (connection.timed_out()) co_return std::unexpected(RpcError::timeout("reading response"));
    co_return std::unexpected(RpcError::io(fmt::format("read: {}", reply.error().display())));
  }
  co_return read_response(*reply);
}

std::unexpected<RpcError> connect_failed(std::string_view address, std::string_view reason) {
  return std::unexpected(RpcError::io(fmt::format("connect {}: {}", address, reason)));
}

Task<std::expected<Json, RpcError>> call_uds(std::string path, std::string method, std::optional<Json> params,
                                             std::chrono::milliseconds timeout, bool zarn_handshake,
                                             MessageGuard* share) {
  const auto deadline = deadline_after(timeout);
  if (path.find('\0') != std::string::npos) co_return connect_failed(path, "paths must not contain interior null bytes");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) co_return connect_failed(path, "path must be shorter than SUN_LEN");
  Uds::socket socket(co_await asio::this_coro::executor);
  const auto outcome = co_await connect_within(socket, Uds::endpoint(path), deadline);
  if (outcome.timed_out) co_return std::unexpected(RpcError::timeout(fmt::format("connecting to {}", path)));
  if (outcome.error) co_return connect_failed(path, IoError::from_error_code(outcome.error).display());
  co_return co_await converse(std::move(socket), std::move(method), std::move(params), timeout, zarn_handshake,
                                share);
}

Task<std::expected<Json, RpcError>> call_tcp(std::string host, std::uint16_t port, std::string method,
                                             std::optional<Json> params, std::chrono::milliseconds timeout,
                                             bool zarn_handshake, MessageGuard* share) {
  const auto deadline = deadline_after(timeout);
  const std::string address = fmt::format("{}:{}", host, port);
  std::vector<Tcp::endpoint> candidates;
  if (auto literal = ip_address_literal(host)) {
    candidates.emplace_back(*literal, port);
  } else if (host.empty()) {
    // The resolver would read an empty name as "this host"; we do not guess.
    co_return connect_failed(address, IoError::from_error_code(asio::error::host_not_found).display());
  } else {
    auto resolved = co_await resolve_within(host, port, deadline);
    if (resolved.timed_out) co_return std::unexpected(RpcError::timeout(fmt::format("connecting to {}", address)));
    if (resolved.error) co_return connect_failed(address, IoError::from_error_code(resolved.error).display());
    candidates = std::move(resolved.endpoints);
  }
  if (candidates.empty()) co_return connect_failed(address, "could not resolve to any address");
  std::error_code last_error;
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& candidate : candidates) {
    Tcp::socket socket(ex);
    const auto outcome = co_await connect_within(socket, candidate, deadline);
    if (outcome.timed_out) co_return std::unexpected(RpcError::timeout(fmt::format("connecting to {}", address)));
    if (!outcome.error) {
      co_return co_await converse(std::move(socket), std::move(method), std::move(params), timeout, zarn_handshake,
                                share);
    }
    last_error = outcome.error;
  }
  co_return connect_failed(address, IoError::from_error_code(last_error).display());
}

}  // namespace

std::string RpcError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", message);
    case Kind::Rpc: return fmt::format("rpc {}: {}", code, message);
    case Kind::Parse: return fmt::format("parse: {}", message);
    case Kind::Timeout: return fmt::format("timeout: {}", message);
  }
  return {};
}

std::string RpcError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", text::debug_str(message));
    case Kind::Rpc: return fmt::format("Rpc {{ code: {}, message: {} }}", code, text::debug_str(message));
    case Kind::Parse: return fmt::format("Parse({})", text::debug_str(message));
    case Kind::Timeout: return fmt::format("Timeout({})", text::debug_str(message));
  }
  return {};
}

Task<std::expected<Json, RpcError>> RpcClient::call(TransportEndpoint endpoint, std::string method,
                                                    std::optional<Json> params, std::chrono::milliseconds timeout) {
  co_return co_await dispatch_call(std::move(endpoint), std::move(method), std::move(params), timeout, false);
}

Task<std::expected<Json, RpcError>> RpcClient::dispatch_call(TransportEndpoint endpoint, std::string method,
                                                             std::optional<Json> params,
                                                             std::chrono::milliseconds timeout, bool zarn_handshake,
                                                             MessageGuard* share) {
  if (const auto* relay = endpoint.as_mesh_relay()) {
    co_return std::unexpected(RpcError::io(fmt::format("mesh_relay transport not yet implemented (peer={}, cap={})",
                                                       relay->peer_id, relay->capability)));
  }
  if (const auto* uds = endpoint.as_uds()) {
    co_return co_await call_uds(uds->path, std::move(method), std::move(params), timeout, zarn_handshake, share);
  }
  const auto& tcp = *endpoint.as_tcp();
  co_return co_await call_tcp(tcp.host, tcp.port, std::move(method), std::move(params), timeout, zarn_handshake,
                              share);
}

}  // namespace corvelin::integrations
