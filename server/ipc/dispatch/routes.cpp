/*
 * Holds the one routing table and the path a request takes through it: the reply id is taken, an
 * over-long method name is refused, the front admits or refuses the call, the route is found by
 * exact name, and its runner strips the request and starts the handler. Every exit returns one
 * reply carrying the id.
 */
#include "server/ipc/dispatch/routes.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/json_error.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/dispatch/baseline.hpp"
#include "server/ipc/dispatch/defense.hpp"
#include "server/ipc/dispatch/introspection.hpp"
#include "server/ipc/dispatch/metadata.hpp"
#include "server/ipc/dispatch/security.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// Formatted once at startup from the fixed limit, so refusing a long name builds no text per
// request.
const std::string kMethodNameTooLong = json::too_long("method", kMaxMethodNameBytes).display();

// Every served name, one line each, with the reader of its params (when its
// handler reads them) and the function that answers it: the table's names
// but those the connection layer answers itself.
constexpr std::array kRoutes{
    route<handle_health_liveness>(method::kHealthLiveness),
    route<handle_health_readiness>(method::kHealthReadiness),
    route<handle_health_check>(method::kHealthCheck),
    route<handle_lifecycle_state>(method::kLifecycleState),
    route<handle_lifecycle_status>(method::kLifecycleStatus),
    route<handle_lifecycle_capabilities>(method::kLifecycleCapabilities),
    route<handle_auth_check>(method::kAuthCheck),
    route<handle_auth_mode>(method::kAuthMode),
    route<handle_auth_peer_info>(method::kAuthPeerInfo),
    route<handle_method_gate_status>(method::kMethodGateStatus),
    route<handle_identity_get>(method::kIdentityGet),
    route<handle_capabilities_list>(method::kCapabilitiesList),
    route<handle_capabilities_list>(method::kCapabilityList),
    route<handle_zarn_capabilities>(method::kZarnCapabilities),
    route<handle_security_scan>(method::kSecurityScan),
    route<handle_security_detect>(method::kSecurityDetect),
    route<handle_security_metrics>(method::kSecurityMetrics),
    route<read_audit_page, handle_security_audit_log>(method::kSecurityAuditLog),
    route<read_threat, handle_security_respond>(method::kSecurityRespond),
    route<read_threat, handle_response_evaluate>(method::kResponseEvaluate),
    route<handle_threat_report>(method::kThreatReport),
    route<handle_defense_status>(method::kDefenseStatus),
    route<read_quarantine_order, handle_defense_quarantine>(method::kDefenseQuarantine),
    route<read_release_order, handle_defense_release>(method::kDefenseRelease),
    route<read_observation, handle_baseline_observe>(method::kBaselineObserve),
    route<handle_baseline_query>(method::kBaselineQuery),
    route<read_observation, handle_baseline_anomaly>(method::kBaselineAnomaly),
    route<read_reset_order, handle_baseline_reset>(method::kBaselineReset),
    route<read_advisory_order, handle_security_advisory>(method::kSecurityAdvisory),
    route<read_gossip_entry, handle_metadata_analyze>(method::kMetadataAnalyze),
};

}  // namespace

std::span<const MethodRoute> method_routes() { return kRoutes; }

// A linear scan in table order comparing bytes exactly; the first matching entry wins, and a name
// differing only in case never matches.
const MethodRoute* find_method_route(std::string_view method) {
  for (const auto& served : kRoutes) {
    if (served.name == method) return &served;
  }
  return nullptr;
}

namespace detail {

// The request's values are let go first; then only what the id holds is measured and split off
// before the id moves into the call, leaving the rest of the charge in held for the caller.
MethodCall call_without_params(const SharedCore& core, Request& request, ValueCharge& held, json::Owned& id,
                               CallerStanding caller) {
  request.let_go();
  ValueCharge id_held = held.split_off(corvelin::memory_held(*id));
  return MethodCall(core, std::move(id_held), std::move(id), caller);
}

// A coroutine that only returns the reply, so an early refusal has the same Task type as a
// handler.
Task<JsonRpcResponse> answered(JsonRpcResponse reply) { co_return reply; }

}  // namespace detail

Task<JsonRpcResponse> dispatch_request(const Services& services, Request request,
                                       const ConnectionContext& ctx) {
  // Taken first so every refusal below, even the name-length one, carries the request's id.
  json::Owned id = take_reply_id(request.id);
  // No method has such a name; answered before the front, whose audit
  // entries keep the names of the calls it lets through or refuses.
  if (request.method.size() > kMaxMethodNameBytes) {
    co_return JsonRpcResponse::method_not_found(std::move(id), kMethodNameTooLong);
  }
  // The front sees the name, params and version by pointer or view; its refusal code and message
  // become the error reply.
  auto admitted = co_await admit(services, FrontCall{request.method, &request.params, request.jsonrpc}, ctx);
  if (!admitted) co_return JsonRpcResponse::error(std::move(id), admitted.error().code, admitted.error().message);
  // Looked up only after admission, so an unknown name still passes the front before being called
  // unknown.
  const MethodRoute* found = find_method_route(request.method);
  if (found == nullptr) {
    co_return JsonRpcResponse::method_not_found(std::move(id), fmt::format("unknown method: {}", request.method));
  }
  co_return co_await found->run(services.core, request, id, *admitted);
}

}  // namespace corvelin::ipc
