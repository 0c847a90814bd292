#pragma once
// What `server` runs: settles the binding from the options, the
// TRANSPORT_ENDPOINT override and the "--port" rule, chooses the lineage
// verifier, builds and starts the core, names the bind mode in one line and
// hands everything to the IPC server, whose outcome is the command's.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "integrations/endpoints.hpp"
#include "server/cli.hpp"
#include "server/process_error.hpp"

namespace corvelin::server {

// The binding the IPC server gets, fixed before the core is built.
struct EffectiveBinding {
  BindMode mode = BindMode::UdsOnly;
  std::string bind;
  std::uint16_t port = 0;
  std::optional<std::string> socket;
};

// A uds override binds only its path, a tcp override only its port (the host
// is just logged); a mesh relay cannot be bound. Without an override a
// uds-only mode becomes fallback when any process argument is exactly
// "--port". Logs the override line.
std::expected<EffectiveBinding, ProcessError> effective_binding(
    const ServerArgs& args, const std::optional<integrations::TransportEndpoint>& override_endpoint,
    std::span<const std::string> process_args);

// The process's own arguments, program name first, as the kernel holds them.
std::vector<std::string> process_arguments();

// The INFO line naming the bind mode.
std::string bind_mode_message(const EffectiveBinding& binding);

}  // namespace corvelin::server
