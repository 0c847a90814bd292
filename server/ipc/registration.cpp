/*
 * Finds the discovery service and the Cadmor API through environment variables and socket files,
 * then makes one RPC to each: ipc.register to discovery with the service's own endpoint, and
 * vantyl.announce to Cadmor with identity, pid, capabilities, the method table and fixed hints.
 * Each attempt is a single call bounded by registration_timeout seconds. A missing endpoint or a
 * failed call is only logged and ends the task, leaving the service standalone or its routing
 * passive. A cancellation is checked after each call, so a cancelled task does not end as if the
 * call had finished normally.
 */
#include "server/ipc/registration.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "integrations/rpc.hpp"
#include "integrations/socket_dir.hpp"
#include "server/ipc/front/catalogue.hpp"

namespace corvelin::ipc {
namespace {

using integrations::TransportEndpoint;

constexpr std::uint64_t kDefaultTimeoutSecs = 3;

std::string in_socket_dir(std::string_view file) { return integrations::resolve_socket_dir() + "/" + std::string(file); }

// The named variable's path, when it is set, non-empty and exists.
std::optional<TransportEndpoint> existing_socket_from(const char* name) {
  auto path = env::var(name);
  // A variable that is set but names a missing path is skipped rather than refused, so the search
  // goes on.
  if (!path || path->empty() || !integrations::path_exists(*path)) return std::nullopt;
  return TransportEndpoint::uds(std::move(*path));
}

std::optional<TransportEndpoint> existing_socket_file(std::string_view file) {
  std::string path = in_socket_dir(file);
  if (!integrations::path_exists(path)) return std::nullopt;
  return TransportEndpoint::uds(std::move(path));
}

// A cancelled task ends without a word; rethrowing the abort lets whoever
// joins it see a cancellation rather than a normal end.
Task<void> stop_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

Task<std::expected<json::Json, integrations::RpcError>> call_once(TransportEndpoint endpoint, std::string method,
                                                                  json::Json params) {
  // Seconds become milliseconds with saturation: the default 3 gives 3000 ms, and a huge
  // configured value clamps instead of overflowing.
  const auto timeout = saturating_cast<std::chrono::milliseconds>(saturating_seconds(registration_timeout()));
  std::optional<json::Json> call_params(std::move(params));
  auto reply = co_await integrations::RpcClient::call(std::move(endpoint), std::move(method), std::move(call_params),
                                                      timeout);
  // Runs after the call returns, so a cancellation during the call ends the task with
  // operation_aborted instead of yielding the reply.
  co_await stop_if_cancelled();
  co_return reply;
}

std::string virtual_endpoint_of(const json::Json& result) {
  if (result.is_object()) {
    const auto it = result.find("virtual_endpoint");
    if (it != result.end() && it->is_string()) return it->get<std::string>();
  }
  // A result that is not an object, or has no string virtual_endpoint, logs this placeholder.
  return "(no virtual endpoint)";
}

}  // namespace

std::uint64_t registration_timeout() {
  // kDefaultTimeoutSecs (3) when the variable yields no value.
  return env::unsigned_or("CORVELIN_REGISTRATION_TIMEOUT", kDefaultTimeoutSecs);
}

// Tries, in order: DISCOVERY_TRANSPORT, DISCOVERY_ENDPOINT as host:port, an existing
// DISCOVERY_SOCKET, then socket files. With family "alpha", discovery-alpha.sock is tried before
// discovery.sock. Only the socket candidates are checked for existence.
std::optional<TransportEndpoint> discovery_endpoint(const std::optional<std::string>& family_id) {
  if (auto endpoint = integrations::endpoint_from_env("DISCOVERY_TRANSPORT")) return endpoint;
  if (auto text = env::var("DISCOVERY_ENDPOINT")) {
    // Unlike the lineage provider, a value that does not parse lets the
    // search go on: discovery is best effort.
    if (auto endpoint = integrations::parse_host_port(*text)) return endpoint;
  }
  if (auto endpoint = existing_socket_from("DISCOVERY_SOCKET")) return endpoint;
  if (family_id) {
    if (auto endpoint = existing_socket_file("discovery-" + *family_id + ".sock")) return endpoint;
  }
  return existing_socket_file("discovery.sock");
}

// CADMOR_API_SOCKET wins when its path exists; otherwise cadmor-api.sock in the socket directory,
// if it exists.
std::optional<TransportEndpoint> cadmor_api_endpoint() {
  if (auto endpoint = existing_socket_from("CADMOR_API_SOCKET")) return endpoint;
  return existing_socket_file("cadmor-api.sock");
}

json::Json register_params(std::string own_endpoint) {
  json::Json params = json::Json::object();
  params["vantyl_id"] = std::string(IDENTITY.name);
  params["capabilities"] = json_string_list(REGISTRATION_CAPABILITIES);
  params["endpoint"] = std::move(own_endpoint);
  return params;
}

json::Json announce_params(std::string socket_text) {
  json::Json params = json::Json::object();
  params["vantyl"] = std::string(IDENTITY.name);
  params["version"] = std::string(IDENTITY.version);
  // The pid of this process when the params are built.
  params["pid"] = static_cast<std::uint64_t>(::getpid());
  params["capabilities"] = json_string_list(REGISTRATION_CAPABILITIES);
  params["methods"] = method_table_json();
  params["socket"] = std::move(socket_text);
  params["signal_tiers"] = json::Json::array({"tower"});
  params["cost_hints"] = json::Json::object({{"baseline", 10.0}, {"defense", 15.0}, {"threat_detection", 20.0}});
  params["latency_estimates"] = json::Json::object({{"baseline", 2}, {"defense", 5}, {"threat_detection", 10}});
  params["attestation"] = nullptr;
  return params;
}

Task<void> register_with_discovery(std::string own_endpoint, std::optional<std::string> family_id) {
  auto endpoint = discovery_endpoint(family_id);
  if (!endpoint) {
    LOG_INFO(kRegistrationTarget, "no discovery service found — standalone mode");
    co_return;
  }
  auto reply = co_await call_once(std::move(*endpoint), "ipc.register", register_params(std::move(own_endpoint)));
  // A failed call is logged at DEBUG only and ends the task as if no discovery service had been
  // found.
  if (!reply) {
    LOG_DEBUG(kRegistrationTarget, "discovery registration unavailable: {} — standalone mode",
              log::peer_text(reply.error().display()));
    co_return;
  }
  // The peer's text reaches the line only through the logger, which escapes it.
  LOG_INFO(kRegistrationTarget, "registered with discovery: {}", log::peer_text(virtual_endpoint_of(*reply)));
}

Task<void> announce_to_cadmor(std::string socket_text) {
  auto endpoint = cadmor_api_endpoint();
  if (!endpoint) {
    LOG_DEBUG(kRegistrationTarget, "no Cadmor API endpoint found — skipping vantyl.announce");
    co_return;
  }
  auto reply = co_await call_once(std::move(*endpoint), "vantyl.announce", announce_params(std::move(socket_text)));
  if (!reply) {
    LOG_DEBUG(kRegistrationTarget, "Cadmor API announce unavailable: {} — routing passive",
              log::peer_text(reply.error().display()));
    co_return;
  }
  // The count is the size of REGISTRATION_CAPABILITIES, the same list sent in the params.
  LOG_INFO(kRegistrationTarget, "announced to Cadmor API (tower tier, {} capabilities)", REGISTRATION_CAPABILITIES.size());
}

}  // namespace corvelin::ipc
