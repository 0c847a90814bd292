#pragma once
// The one way the secure session layer reaches the handshake provider: one
// outbound JSON-RPC call with a fixed timeout, run through the client
// handshake when strict mode and a family seed ask for it. Also the check,
// made once when the provider is configured, that the family seed (sent in
// the session-creation call) is not about to cross the network in clear.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "common/message_budget.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc::zarn {

inline constexpr std::chrono::seconds PROVIDER_CALL_TIMEOUT{10};

// On exactly when strict mode is on and a family seed is present, both read
// now; with strict mode off the seed is not looked up.
bool provider_call_handshake_flag();

// The provider's result value unchanged, or Provider("<endpoint debug>:
// <client error display>"). Never retried; the params are never logged.
// The request's text counts against `share`, if given, while it is written.
Task<std::expected<json::Json, TransportError>> call_provider(integrations::TransportEndpoint endpoint,
                                                              std::string method, json::Json params,
                                                              MessageGuard* share = nullptr);

// A provider call as the handshake makes it: method and params in, with the
// share of the connection whose texts they carry, result out.
using ProviderCall =
    std::function<Task<std::expected<json::Json, TransportError>>(std::string, json::Json, MessageGuard*)>;

// call_provider bound to one endpoint.
ProviderCall provider_caller(integrations::TransportEndpoint endpoint);

// True for a TCP endpoint whose host is neither a loopback address nor
// "localhost": the session-creation call would carry the seed over the wire.
bool seed_travels_in_clear(const integrations::TransportEndpoint& endpoint);

// Logs one WARN when seed_travels_in_clear; to be called where the provider
// record is created.
void warn_if_seed_travels_in_clear(const integrations::TransportEndpoint& endpoint);

}  // namespace corvelin::ipc::zarn
