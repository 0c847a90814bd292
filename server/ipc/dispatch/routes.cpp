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

const std::string kMethodNameTooLong = json::too_long("method", kMaxMethodNameBytes).display();

// Every served name, one line each, with the function that answers it and
// whether it reads params: the table's names but those the connection layer
// answers itself.
constexpr std::array kRoutes{
    MethodRoute{method::kHealthLiveness, handle_health_liveness},
    MethodRoute{method::kHealthReadiness, handle_health_readiness},
    MethodRoute{method::kHealthCheck, handle_health_check},
    MethodRoute{method::kLifecycleState, handle_lifecycle_state},
    MethodRoute{method::kLifecycleStatus, handle_lifecycle_status},
    MethodRoute{method::kLifecycleCapabilities, handle_lifecycle_capabilities},
    MethodRoute{method::kAuthCheck, handle_auth_check},
    MethodRoute{method::kAuthMode, handle_auth_mode},
    MethodRoute{method::kAuthPeerInfo, handle_auth_peer_info},
    MethodRoute{method::kMethodGateStatus, handle_method_gate_status},
    MethodRoute{method::kIdentityGet, handle_identity_get},
    MethodRoute{method::kCapabilitiesList, handle_capabilities_list},
    MethodRoute{method::kCapabilityList, handle_capabilities_list},
    MethodRoute{method::kZarnCapabilities, handle_zarn_capabilities},
    MethodRoute{method::kSecurityScan, handle_security_scan},
    MethodRoute{method::kSecurityDetect, handle_security_detect},
    MethodRoute{method::kSecurityMetrics, handle_security_metrics},
    MethodRoute{method::kSecurityAuditLog, handle_security_audit_log, ParamsUse::Read},
    MethodRoute{method::kSecurityRespond, handle_security_respond, ParamsUse::Read},
    MethodRoute{method::kResponseEvaluate, handle_response_evaluate, ParamsUse::Read},
    MethodRoute{method::kThreatReport, handle_threat_report},
    MethodRoute{method::kDefenseStatus, handle_defense_status},
    MethodRoute{method::kDefenseQuarantine, handle_defense_quarantine, ParamsUse::Read},
    MethodRoute{method::kDefenseRelease, handle_defense_release, ParamsUse::Read},
    MethodRoute{method::kBaselineObserve, handle_baseline_observe, ParamsUse::Read},
    MethodRoute{method::kBaselineQuery, handle_baseline_query},
    MethodRoute{method::kBaselineAnomaly, handle_baseline_anomaly, ParamsUse::Read},
    MethodRoute{method::kBaselineReset, handle_baseline_reset, ParamsUse::Read},
    MethodRoute{method::kSecurityAdvisory, handle_security_advisory, ParamsUse::Read},
    MethodRoute{method::kMetadataAnalyze, handle_metadata_analyze, ParamsUse::Read},
};

// The method switch, after the front has let the call through.
Task<JsonRpcResponse> run_method(const SharedCore& core, Request request, Json id, CallerStanding caller) {
  const MethodRoute* route = find_method_route(request.method);
  if (route == nullptr) {
    co_return JsonRpcResponse::method_not_found(std::move(id), fmt::format("unknown method: {}", request.method));
  }
  MethodCall call(core, std::move(request.params), std::move(id), caller);
  call.params_repeats = std::move(request.params_repeats);
  call.held = std::move(request.held);
  if (route->params == ParamsUse::Ignored) call.params_read();
  co_return co_await route->handler(std::move(call));
}

}  // namespace

std::span<const MethodRoute> method_routes() { return kRoutes; }

const MethodRoute* find_method_route(std::string_view method) {
  for (const auto& route : kRoutes) {
    if (route.name == method) return &route;
  }
  return nullptr;
}

MethodHandler find_method_handler(std::string_view method) {
  const MethodRoute* route = find_method_route(method);
  return route ? route->handler : nullptr;
}

Task<JsonRpcResponse> dispatch_request(const Services& services, Request request,
                                       const ConnectionContext& ctx) {
  Json id = request.id ? std::move(*request.id) : Json(nullptr);
  // No method has such a name; answered before the front, whose audit
  // entries keep the names of the calls it lets through or refuses.
  if (request.method.size() > kMaxMethodNameBytes) {
    co_return JsonRpcResponse::method_not_found(std::move(id), kMethodNameTooLong);
  }
  auto admitted = co_await admit(services, FrontCall{request.method, &request.params, request.jsonrpc}, ctx);
  if (!admitted) co_return JsonRpcResponse::error(std::move(id), admitted.error().code, admitted.error().message);
  co_return co_await run_method(services.core, std::move(request), std::move(id), *admitted);
}

}  // namespace corvelin::ipc
