#pragma once
// The long-running body of the server: binds the listeners the bind mode asks
// for, serves connections on them, starts the background tasks, and on
// SIGINT or SIGTERM stops accepting, stops the tasks and the core in order
// and removes the socket files it made. Signals are caught from before the first bind, so a
// stop requested during start-up is honoured once start-up is complete.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "server/ipc/bind_mode.hpp"
#include "server/ipc/front/ipc_settings.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/front/shared_core.hpp"
#include "server/ipc/ipc_env.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc {

struct IpcServerConfig {
  SharedCore core;                    // started; shared with every connection from here on
  std::string bind;                   // TCP bind address, host name or IP
  std::uint16_t port = 0;             // TCP port
  std::optional<std::string> socket;  // JSON-RPC socket path; else the default one
  server::BindMode mode = server::BindMode::UdsOnly;  // which listeners open
  IpcSettings settings;               // read at start with the rest of the configuration
};

// SIGINT and SIGTERM, caught from construction until destruction: a signal
// that arrives before the server waits for one is kept for that wait, so a
// stop requested during start-up is carried out once start-up is complete.
class StopSignals {
 public:
  explicit StopSignals(const asio::any_io_executor& ex);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Why SIGTERM cannot be caught; the server does not run without it.
  const std::optional<IoError>& sigterm_error() const { return sigterm_error_; }
  // The next signal, SIGINT or SIGTERM. A SIGINT that could not be caught
  // counts as one already received.
  Task<int> next();

 private:
  asio::signal_set set_;
  bool sigint_caught_ = false;
  std::optional<IoError> sigterm_error_;
};

// Returns after an orderly stop, or at once with the error of a failed bind,
// a signal that cannot be caught, or an accept loop that ended with an error
// (then nothing is stopped and no file removed). Without `signals` the
// server catches them itself before it binds anything.
Task<std::expected<void, TransportError>> run_ipc_server(IpcServerConfig config,
                                                         std::unique_ptr<StopSignals> signals = nullptr);

// With a family id (IpcEnvConfig's): the provider from
// ZARN_PROVIDER_TRANSPORT, else ZARN_PROVIDER_SOCKET, else
// "<socket dir>/<ZARN_PROVIDER or zarn>-<family>.sock"; logged once.
std::optional<ZarnProvider> resolve_zarn_provider(const std::optional<std::string>& family_id);

// The JSON-RPC socket path: none for tcp-only, else the given one (even
// empty), else the default path of the environment, if it has one.
std::optional<std::string> settle_socket_path(const std::optional<std::string>& socket, server::BindMode mode,
                                              const std::expected<IpcEnvConfig, TransportError>& env);

// What the discovery service is told: "unix://<path>" or "tcp://0.0.0.0:<port>",
// with the port as bound (the system's choice when 0 was asked for).
std::string own_endpoint_text(const std::optional<std::string>& socket_path, std::uint16_t port);
// What the Cadmor API is told: the path itself or "tcp://127.0.0.1:<port>".
std::string announce_socket_text(const std::optional<std::string>& socket_path, std::uint16_t port);

// "Corvelin IPC ready (TCP: .., UDS: .., binrpc: .., G66: transport-agnostic)".
std::string ready_message(bool tcp, bool uds, bool binary_rpc);

}  // namespace corvelin::ipc
