#include "server/server_command.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/bounds_settings.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/memory_return.hpp"
#include "common/unique_fd.hpp"
#include "common/version.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "core/defense/quarantine_file.hpp"
#include "integrations/verifier.hpp"
#include "server/commands.hpp"
#include "server/ipc/server.hpp"

namespace corvelin::server {
namespace {

using CoreStart = std::expected<ipc::SharedCore, ProcessError>;

// The data directory is claimed before the quarantine file is read, so that
// the map loaded is the one the last writer left; the claim lasts as long as
// the core. Without a data directory nothing is claimed or written.
std::expected<UniqueFd, ProcessError> claim_data_dir(const core::Config& config) {
  const auto path = core::quarantine_file_path(config.service.data_dir);
  if (!path) {
    LOG_WARN(kServiceTarget, "CORVELIN_DATA_DIR is empty: quarantines are kept in memory only and will not survive "
                             "a restart");
    return UniqueFd{};
  }
  auto lock = core::claim_data_dir(*path);
  if (!lock) return std::unexpected(ProcessError{lock.error()});
  return std::move(*lock);
}

// A core that fails to start is dropped without a stop. A quarantine file
// that could not be read may hold sources that must stay refused, so the
// server does not serve without them.
Task<CoreStart> build_and_start_core() {
  auto config = core::Config::from_env();
  // Read once, with the rest of the configuration, for every connection.
  install_process_bounds(config.bounds);
  auto lock = claim_data_dir(config);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  auto verifier = integrations::choose_lineage_verifier();
  auto shared = std::make_shared<RwLocked<core::Corvelin>>(std::in_place, std::move(config), std::move(verifier));
  {
    auto writer = co_await shared->write();
    core::DefenseEngine& defense = writer->defense();
    if (const auto& unread = defense.quarantine_read_error()) co_return std::unexpected(ProcessError{*unread});
    defense.keep_data_dir_lock(std::move(*lock));
    if (auto started = co_await writer->start(); !started) co_return std::unexpected(ProcessError{started.error()});
    const auto& data_dir = writer->config().service.data_dir;
    // Beside the core's own start lines: what this start runs on.
    LOG_INFO("corvelin_core", "Corvelin {} with data directory {}: {} quarantine records loaded", VERSION,
             data_dir.empty() ? std::string_view("(none)") : std::string_view(data_dir), defense.quarantined_count());
  }
  co_return shared;
}

ipc::IpcServerConfig server_config(ipc::SharedCore core, EffectiveBinding binding, const ipc::IpcSettings& settings) {
  ipc::IpcServerConfig config;
  config.settings = settings;
  config.core = std::move(core);
  config.mode = binding.mode;
  config.bind = std::move(binding.bind);
  config.port = binding.port;
  config.socket = std::move(binding.socket);
  return config;
}

// Steps before serving: the binding, the started core, the bind-mode line.
Task<std::expected<ipc::IpcServerConfig, ProcessError>> prepare_server(const ServerArgs& args) {
  auto binding = effective_binding(args, integrations::endpoint_from_env("TRANSPORT_ENDPOINT"), process_arguments());
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  // Read once, beside the core's configuration, for every connection.
  const auto settings = ipc::IpcSettings::from_env();
  auto core = co_await build_and_start_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  LOG_INFO(kServiceTarget, "{}", bind_mode_message(*binding));
  co_return server_config(std::move(*core), std::move(*binding), settings);
}

// The IPC server's outcome is the command's.
Task<MainResult> serve(ipc::IpcServerConfig config, std::unique_ptr<ipc::StopSignals> signals) {
  auto served = co_await ipc::run_ipc_server(std::move(config), std::move(signals));
  if (!served) co_return std::unexpected(ProcessError{std::move(served.error())});
  co_return MainResult{};
}

}  // namespace

std::expected<EffectiveBinding, ProcessError> effective_binding(
    const ServerArgs& args, const std::optional<integrations::TransportEndpoint>& override_endpoint,
    std::span<const std::string> process_args) {
  EffectiveBinding binding{args.bind_mode, args.bind, args.port, args.socket};
  if (!override_endpoint) {
    const bool port_argument = std::ranges::find(process_args, std::string_view("--port")) != process_args.end();
    if (binding.mode == BindMode::UdsOnly && port_argument) binding.mode = BindMode::Fallback;
    return binding;
  }
  if (const auto* uds = override_endpoint->as_uds()) {
    LOG_INFO(kServiceTarget, "TRANSPORT_ENDPOINT: UDS at {}", uds->path);
    binding.mode = BindMode::UdsOnly;
    binding.socket = uds->path;
    return binding;
  }
  if (const auto* tcp = override_endpoint->as_tcp()) {
    LOG_INFO(kServiceTarget, "TRANSPORT_ENDPOINT: TCP at {}:{}", tcp->host, tcp->port);
    binding.mode = BindMode::TcpOnly;
    binding.port = tcp->port;
    return binding;
  }
  return std::unexpected(ProcessError::config("mesh_relay transport not supported for server binding"));
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string raw = std::move(content).str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string bind_mode_message(const EffectiveBinding& binding) {
  switch (binding.mode) {
    case BindMode::UdsOnly:
      return "Corvelin server starting (bind-mode: uds-only)";
    case BindMode::TcpOnly:
      return fmt::format("Corvelin server starting on {}:{} (bind-mode: tcp-only)", binding.bind, binding.port);
    case BindMode::Fallback:
      break;
  }
  return fmt::format("Corvelin server starting on {}:{} + UDS (bind-mode: fallback)", binding.bind, binding.port);
}

Task<MainResult> run_server_command(ServerArgs args) {
  // Caught before anything is built: a stop requested while the core starts
  // is carried out in order once the server is up.
  auto signals = std::make_unique<ipc::StopSignals>(co_await asio::this_coro::executor);
  // Made now, before any connection: later, the first large give-back would
  // have to make it from a destructor, where a thread that cannot be made
  // (memory short) ends the process. Without it the server serves on.
  start_memory_return();
  auto prepared = co_await prepare_server(args);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await serve(std::move(*prepared), std::move(signals));
}

}  // namespace corvelin::server
