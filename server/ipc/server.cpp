#include "server/ipc/server.hpp"

#include <csignal>
#include <memory>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "common/runtime.hpp"
#include "integrations/endpoints.hpp"
#include "integrations/forwarding.hpp"
#include "integrations/socket_dir.hpp"
#include "server/ipc/binrpc/socket_server.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/ipc_env.hpp"
#include "server/ipc/registration.hpp"
#include "server/ipc/capability_link.hpp"
#include "server/ipc/transport/socket_files.hpp"
#include "server/ipc/transport/accept_loop.hpp"
#include "server/ipc/transport/listener.hpp"
#include "server/ipc/transport/peer.hpp"
#include "server/ipc/zarn/provider.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {
namespace {

// The optional tasks that run beside the listeners until shutdown; cancelled
// in the order they were started.
struct BackgroundTasks {
  // registration, announcement, forwarding, session sweep, log summaries
  std::vector<rt::JoinHandle<void>> handles;

  void cancel() {
    for (auto& handle : handles) handle.cancel();
  }
};

Task<BackgroundTasks> spawn_background_tasks(const asio::any_io_executor& ex,
                                             const std::optional<std::string>& socket_path, std::uint16_t port,
                                             const SharedCore& core, std::optional<std::string> family_id,
                                             std::shared_ptr<zarn::SessionRegistry> sessions,
                                             zarn::SweepSettings sweep) {
  BackgroundTasks tasks;
  tasks.handles.push_back(rt::spawn_joinable(
      ex, register_with_discovery(own_endpoint_text(socket_path, port), std::move(family_id)), "registration"));
  tasks.handles.push_back(
      rt::spawn_joinable(ex, announce_to_cadmor(announce_socket_text(socket_path, port)), "announcement"));
  std::shared_ptr<core::SecurityAuditLog> audit_log;
  {
    auto reader = co_await core->read();
    audit_log = reader->audit_log();
  }
  auto forwarding = integrations::forwarding_config_from_env(std::move(audit_log));
  tasks.handles.push_back(
      rt::spawn_joinable(ex, integrations::run_forwarding_loop(std::move(forwarding)), "forwarding"));
  tasks.handles.push_back(
      rt::spawn_joinable(ex, zarn::run_session_sweep(sweep.period, sweep.ttl, std::move(sessions)), "session sweep"));
  // Counts of suppressed peer-triggered warnings come out even when no
  // further line is logged.
  tasks.handles.push_back(rt::spawn_joinable(ex, log::run_summary_flusher(), "log summaries"));
  co_return tasks;
}

// What ended the wait of a running server.
class WaitOutcome {
 public:
  enum class Kind { Sigint, Sigterm, AcceptLoopEnded, AcceptLoopFailed };

  explicit WaitOutcome(Kind kind) : kind_(kind) {}
  explicit WaitOutcome(TransportError error) : kind_(Kind::AcceptLoopFailed), error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  TransportError take_error() { return std::move(*error_); }

 private:
  Kind kind_;
  std::optional<TransportError> error_;
};

Task<WaitOutcome> next_signal(StopSignals& signals) {
  const int signo = co_await signals.next();
  co_return WaitOutcome(signo == SIGTERM ? WaitOutcome::Kind::Sigterm : WaitOutcome::Kind::Sigint);
}

Task<WaitOutcome> accept_loop_end(Listening* listening) {
  if (listening == nullptr) {
    // A listener that was not opened: an end that never comes.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(use_tuple);
    co_return WaitOutcome(WaitOutcome::Kind::AcceptLoopEnded);
  }
  auto ended = co_await listening->ended();
  if (!ended) co_return WaitOutcome(std::move(ended.error()));
  co_return WaitOutcome(WaitOutcome::Kind::AcceptLoopEnded);
}

// The wait only watches the accept loops: when it ends they go on serving
// until the orderly stop ends them, or, after an error, until the process ends.
Task<WaitOutcome> wait_for_stop(StopSignals& signals, Listening* tcp, Listening* uds) {
  auto first = co_await (next_signal(signals) || accept_loop_end(tcp) || accept_loop_end(uds));
  co_return std::visit([](auto& outcome) { return std::move(outcome); }, first);
}

struct TcpListening {
  std::unique_ptr<Listening> listening;
  std::uint16_t port;  // as bound: the system's choice when 0 was asked for
};

Task<std::expected<TcpListening, TransportError>> open_tcp(const asio::any_io_executor& ex,
                                                           const IpcServerConfig& config,
                                                           const ConnectionHandler& handler) {
  ListenAddress address = TcpListenAddress{config.bind, config.port};
  auto listener = co_await bind_listener(std::move(address));
  if (!listener) {
    LOG_ERROR(kIpcTarget, "cannot listen on TCP address {} port {}: {} (set by --bind and --port, or TRANSPORT_ENDPOINT)",
              config.bind, config.port, listener.error().display());
    co_return std::unexpected(TransportError::io(std::move(listener.error())));
  }
  const auto bound = listener->tcp_local();
  const std::uint16_t port = bound ? bound->port() : config.port;
  LOG_INFO(kIpcTarget, "TCP listening on {}",
           bound ? socket_address_text(*bound) : fmt::format("{}:{}", config.bind, config.port));
  co_return TcpListening{std::make_unique<Listening>(ex, std::move(*listener), handler, "tcp accept loop"), port};
}

struct UnixListening {
  std::unique_ptr<Listening> listening;  // which holds the socket file as bound
  std::vector<OwnedFile> files;          // the capability link, as created
};

// Which setting an operator changes to move the JSON-RPC socket.
std::string_view socket_path_setting(bool given) {
  return given ? "set by --socket or TRANSPORT_ENDPOINT"
               : "the socket directory is set by TESSALINE_SOCKET_DIR, the path by --socket";
}

Task<std::expected<UnixListening, TransportError>> open_unix(const asio::any_io_executor& ex, const std::string& path,
                                                             bool path_given, const ConnectionHandler& handler) {
  ListenAddress address = UnixListenAddress{path};
  auto listener = co_await bind_listener(std::move(address));
  if (!listener) {
    LOG_ERROR(kIpcTarget, "cannot listen on the JSON-RPC socket {}: {} ({})", path, listener.error().display(),
              socket_path_setting(path_given));
    co_return std::unexpected(TransportError::io(std::move(listener.error())));
  }
  std::vector<OwnedFile> files;
  LOG_INFO(kIpcTarget, "UDS listening on {}", path);
  auto link = create_capability_link(path);
  // Shutdown removes the link only beside a socket path that has a directory part.
  if (link && socket_path_parent(path)) files.push_back(std::move(*link));
  auto listening = std::make_unique<Listening>(ex, std::move(*listener), handler, "uds accept loop");
  co_return UnixListening{std::move(listening), std::move(files)};
}

// The binary RPC socket's path: beside the JSON-RPC socket, or beside the
// default one in the socket directory when the environment gave no path.
std::string binary_socket_path_for(const std::optional<std::string>& socket_path) {
  if (socket_path) return binary_rpc_socket_path(*socket_path);
  auto fallback = default_socket_path(IpcEnvConfig::from_env());
  if (!fallback) fallback = integrations::resolve_socket_dir() + "/corvelin.sock";
  return binary_rpc_socket_path(*fallback);
}

Task<void> run_binary_rpc_server(BoundBinaryRpcSocket socket, std::shared_ptr<const Services> services,
                                 std::shared_ptr<AcceptStop> stop) {
  auto served = co_await serve_bound_binary_rpc_socket(std::move(socket), std::move(services), std::move(stop));
  if (!served) LOG_ERROR(kIpcTarget, "{} UDS server error: {}", BINARY_PROTOCOL_NAME, served.error().display());
}

// The binary RPC server as it runs: its stop, and its task, which ends once
// the socket is closed and its file removed.
struct BinaryRpcServer {
  std::shared_ptr<AcceptStop> stop;
  rt::JoinHandle<void> task;
};

// Binds the binary RPC socket and starts its server; nothing (after the
// ERROR line) when it could not bind. The rest of the service runs either
// way. Its connections stop with the JSON-RPC ones, at the services' stop flag.
Task<std::optional<BinaryRpcServer>> start_binary_rpc_server(const asio::any_io_executor& ex, std::string path,
                                                             std::shared_ptr<const Services> services) {
  auto bound = co_await bind_binary_rpc_socket(std::move(path));
  if (!bound) {
    LOG_ERROR(kIpcTarget, "{} UDS server error: {}", BINARY_PROTOCOL_NAME, bound.error().display());
    co_return std::nullopt;
  }
  auto stop = std::make_shared<AcceptStop>(ex);
  auto task = rt::spawn_joinable(ex, run_binary_rpc_server(std::move(*bound), std::move(services), stop),
                                "binary rpc server");
  co_return BinaryRpcServer{std::move(stop), std::move(task)};
}

// Every listener the bind mode asks for, as opened: stopped first, waited
// for once the core has stopped. The binary RPC server removes its socket
// file as it stops; the JSON-RPC listeners' files go after the wait.
struct Listeners {
  std::unique_ptr<Listening> tcp;
  std::unique_ptr<Listening> uds;
  std::vector<OwnedFile> files;  // the capability link beside the JSON-RPC socket, as created
  std::optional<BinaryRpcServer> binary;
  std::uint16_t port = 0;  // what peers are told: the TCP port as bound, else the one asked for

  void stop() const {
    if (binary) binary->stop->stop();
    if (tcp) tcp->stop();
    if (uds) uds->stop();
  }

  // Each one's end; whether it broke meanwhile no longer matters.
  Task<void> ended() {
    if (tcp) (void)co_await tcp->ended();
    if (uds) (void)co_await uds->ended();
    if (binary) (void)co_await binary->task.join();
  }

  // The JSON-RPC socket files, each only while it is still ours, then the
  // link beside them; a failure leaves the file, and the next start
  // replaces it.
  Task<void> remove_socket_files() {
    if (tcp) (void)co_await tcp->remove_socket_file();
    if (uds) (void)co_await uds->remove_socket_file();
    co_await remove_owned_files(std::move(files));
  }
};

// Binds what the bind mode asks for, in order: TCP, the JSON-RPC socket,
// the binary RPC socket. Every accepted connection of the first two goes
// through protocol selection. A failed TCP or JSON-RPC socket is the
// server's error; a binary RPC socket that cannot bind only goes without.
Task<std::expected<Listeners, TransportError>> open_listeners(const asio::any_io_executor& ex,
                                                              const IpcServerConfig& config,
                                                              const std::optional<std::string>& socket_path,
                                                              const std::shared_ptr<const Services>& services) {
  const ConnectionHandler handler = [services](ConnectionStream stream, Peer peer) {
    return handle_connection(std::move(stream), std::move(peer), services);
  };
  Listeners listeners;
  listeners.port = config.port;
  if (server::binds_tcp(config.mode)) {
    auto opened = co_await open_tcp(ex, config, handler);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    listeners.tcp = std::move(opened->listening);
    listeners.port = opened->port;
  }
  if (socket_path) {
    auto opened = co_await open_unix(ex, *socket_path, config.socket.has_value(), handler);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    listeners.uds = std::move(opened->listening);
    listeners.files = std::move(opened->files);
  }
  if (server::binds_unix(config.mode)) {
    listeners.binary = co_await start_binary_rpc_server(ex, binary_socket_path_for(socket_path), services);
  }
  co_return listeners;
}

// Built once: every listener and every connection reads these. The stop
// flag is the server's to set.
std::shared_ptr<const Services> make_services(SharedCore core, const std::optional<std::string>& family_id,
                                              std::shared_ptr<const ShutdownFlag> stopping, const IpcSettings& settings) {
  const auto sessions = zarn::make_session_registry();
  std::shared_ptr<const ZarnProvider> provider;
  if (auto resolved = resolve_zarn_provider(family_id)) {
    provider = std::make_shared<const ZarnProvider>(std::move(*resolved));
  }
  auto verifier =
      std::make_shared<const TokenVerifier>(TokenVerifier::issued_tokens_from_env(), zarn::session_check(sessions));
  zarn::ProviderCall provider_call;
  if (provider) provider_call = zarn::provider_caller(provider->endpoint);
  return std::make_shared<const Services>(Services{std::move(core), std::move(verifier), sessions,
                                                   std::move(stopping), std::move(provider),
                                                   std::move(provider_call), settings});
}

// The stop's line; nothing when an accept loop ended on its own.
void log_stop_reason(WaitOutcome::Kind kind) {
  if (kind == WaitOutcome::Kind::Sigint) LOG_INFO(kIpcTarget, "SIGINT received, stopping Corvelin");
  if (kind == WaitOutcome::Kind::Sigterm) LOG_INFO(kIpcTarget, "SIGTERM received, stopping Corvelin");
}

Task<void> orderly_shutdown(const SharedCore& core, ShutdownFlag& stopping, BackgroundTasks& tasks,
                            const std::optional<std::string>& socket_path, Listeners& listeners) {
  // No connection is accepted from here on; the binary RPC server removes
  // its own socket file as it stops.
  listeners.stop();
  tasks.cancel();
  // Set before the write lock is asked for: a connection then takes no
  // further request or batch element, so the stop waits only for the
  // methods already running, and nothing is dispatched after it (a method
  // that still reaches the stopped core changes nothing, read_running).
  stopping.store(true, std::memory_order_release);
  {
    auto writer = co_await core->write();
    if (auto stopped = co_await writer->stop(); !stopped) {
      LOG_WARN(kIpcTarget, "lifecycle stop error: {}", stopped.error().display());
    }
  }
  co_await listeners.ended();
  if (!socket_path) co_return;
  co_await listeners.remove_socket_files();
  LOG_INFO(kIpcTarget, "cleaned up socket files");
}

}  // namespace

StopSignals::StopSignals(const asio::any_io_executor& ex) : set_(ex) {
  std::error_code ec;
  set_.add(SIGINT, ec);
  sigint_caught_ = !ec;
  set_.add(SIGTERM, ec);
  if (ec) sigterm_error_ = IoError::from_error_code(ec);
}

Task<int> StopSignals::next() {
  if (!sigint_caught_) co_return SIGINT;
  auto [ec, signo] = co_await set_.async_wait(use_tuple);
  // Only the cancellation of a wait that lost its race completes with an error.
  co_return ec ? SIGINT : signo;
}

std::optional<ZarnProvider> resolve_zarn_provider(const std::optional<std::string>& family_id) {
  if (!family_id) return std::nullopt;
  auto endpoint = integrations::endpoint_from_env("ZARN_PROVIDER_TRANSPORT");
  if (!endpoint) {
    if (auto socket = env::var("ZARN_PROVIDER_SOCKET")) {
      endpoint = integrations::TransportEndpoint::uds(std::move(*socket));
    } else {
      const std::string name = env::var("ZARN_PROVIDER").value_or("zarn");
      endpoint = integrations::TransportEndpoint::uds(
          fmt::format("{}/{}-{}.sock", integrations::resolve_socket_dir(), name, *family_id));
    }
  }
  LOG_INFO(kIpcTarget, "ZARN Phase 2 active: provider={}", endpoint->debug());
  zarn::warn_if_seed_travels_in_clear(*endpoint);
  return ZarnProvider{*family_id, std::move(*endpoint)};
}

std::optional<std::string> settle_socket_path(const std::optional<std::string>& socket, server::BindMode mode,
                                              const std::expected<IpcEnvConfig, TransportError>& env) {
  if (!server::binds_unix(mode)) return std::nullopt;
  if (socket) return socket;
  return default_socket_path(env);
}

std::string own_endpoint_text(const std::optional<std::string>& socket_path, std::uint16_t port) {
  return socket_path ? "unix://" + *socket_path : fmt::format("tcp://0.0.0.0:{}", port);
}

std::string announce_socket_text(const std::optional<std::string>& socket_path, std::uint16_t port) {
  return socket_path ? *socket_path : fmt::format("tcp://127.0.0.1:{}", port);
}

std::string ready_message(bool tcp, bool uds, bool binary_rpc) {
  return fmt::format("Corvelin IPC ready (TCP: {}, UDS: {}, {}: {}, G66: transport-agnostic)", tcp, uds,
                     BINARY_PROTOCOL_NAME, binary_rpc);
}

Task<std::expected<void, TransportError>> run_ipc_server(IpcServerConfig config,
                                                         std::unique_ptr<StopSignals> signals) {
  if (!signals) signals = std::make_unique<StopSignals>(co_await asio::this_coro::executor);
  if (signals->sigterm_error()) co_return std::unexpected(TransportError::io(*signals->sigterm_error()));
  const auto ex = rt::unstranded(co_await asio::this_coro::executor);

  // Read once for the whole run. A refused environment has no family here;
  // the process's start-up guard has already stopped on it.
  const auto ipc_env = IpcEnvConfig::from_env();
  const auto family_id = ipc_env ? ipc_env->family_id : std::nullopt;
  const auto stopping = std::make_shared<ShutdownFlag>(false);
  const auto services = make_services(config.core, family_id, stopping, config.settings);
  const auto socket_path = settle_socket_path(config.socket, config.mode, ipc_env);

  auto listeners = co_await open_listeners(ex, config, socket_path, services);
  if (!listeners) co_return std::unexpected(std::move(listeners.error()));
  LOG_INFO(kIpcTarget, "{}",
           ready_message(server::binds_tcp(config.mode), server::binds_unix(config.mode),
                         listeners->binary.has_value()));
  auto tasks = co_await spawn_background_tasks(ex, socket_path, listeners->port, services->core, family_id,
                                               services->sessions, services->settings.sessions);

  auto outcome = co_await wait_for_stop(*signals, listeners->tcp.get(), listeners->uds.get());
  if (outcome.kind() == WaitOutcome::Kind::AcceptLoopFailed) co_return std::unexpected(outcome.take_error());
  log_stop_reason(outcome.kind());
  co_await orderly_shutdown(services->core, *stopping, tasks, socket_path, *listeners);
  co_return std::expected<void, TransportError>{};
}

}  // namespace corvelin::ipc
