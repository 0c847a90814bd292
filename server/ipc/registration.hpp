#pragma once
// Makes the running server known to two sibling services, one outbound call
// each: "ipc.register" to the discovery service and "vantyl.announce" to the
// Cadmor API. Both are optional background tasks: one attempt, no retry, the
// outcome only logged, nothing thrown; cancelled, they stop silently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "integrations/endpoints.hpp"

namespace corvelin::ipc {

// CORVELIN_REGISTRATION_TIMEOUT in whole seconds, else 3.
std::uint64_t registration_timeout();

// DISCOVERY_TRANSPORT, DISCOVERY_ENDPOINT, an existing DISCOVERY_SOCKET, then
// "discovery-<family_id>.sock" (with a family id) and "discovery.sock" in the
// socket directory.
std::optional<integrations::TransportEndpoint> discovery_endpoint(const std::optional<std::string>& family_id);

// An existing CADMOR_API_SOCKET, else an existing "cadmor-api.sock" in the
// socket directory; only Unix sockets.
std::optional<integrations::TransportEndpoint> cadmor_api_endpoint();

// The params of "ipc.register" and "vantyl.announce".
json::Json register_params(std::string own_endpoint);
json::Json announce_params(std::string socket_text);

// own_endpoint: "unix://<socket path>" or "tcp://0.0.0.0:<port>"; family_id
// as IpcEnvConfig reads it.
Task<void> register_with_discovery(std::string own_endpoint, std::optional<std::string> family_id);
// socket_text: the socket path, or "tcp://127.0.0.1:<port>".
Task<void> announce_to_cadmor(std::string socket_text);

}  // namespace corvelin::ipc
