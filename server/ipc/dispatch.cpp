/*
 * Answers one JSON-RPC request in a fixed order: the version field, the choice of presented token,
 * the quarantine check for sources that carry an address, token verification, the method gate, and
 * only then the handler found by exact name in one routing table. The shared core is reached
 * through its read lock for the quarantine lookup and the refusal's audit event. Every refusal is
 * an error reply carrying the request's id, or null when it has none. A quarantined source is
 * refused before its token is verified or the gate is consulted.
 */
#include "server/ipc/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "server/ipc/dispatch_baseline.hpp"
#include "server/ipc/dispatch_defense.hpp"
#include "server/ipc/dispatch_introspection.hpp"
#include "server/ipc/dispatch_metadata.hpp"
#include "server/ipc/dispatch_security.hpp"
#include "server/ipc/method_gate.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// Log target of the rate-limited quarantine warning below.
constexpr std::string_view kTarget = "corvelin::ipc::dispatch";

// A name paired with a plain function pointer, so the whole routing table can be a constexpr
// array.
struct MethodRoute {
  std::string_view name;
  MethodHandler handler;
};

// Every served name, one line each. zarn.negotiate is not here: the
// connection layer answers it before a request reaches the dispatcher.
constexpr std::array kRoutes{
    MethodRoute{"health.liveness", handle_health_method},
    MethodRoute{"health.readiness", handle_health_method},
    MethodRoute{"health.check", handle_health_method},
    MethodRoute{"lifecycle.state", handle_lifecycle_method},
    MethodRoute{"lifecycle.status", handle_lifecycle_method},
    MethodRoute{"lifecycle.capabilities", handle_lifecycle_method},
    MethodRoute{"auth.check", handle_auth_method},
    MethodRoute{"auth.mode", handle_auth_method},
    MethodRoute{"auth.peer_info", handle_auth_method},
    MethodRoute{"method_gate.status", handle_introspection_method},
    MethodRoute{"identity.get", handle_introspection_method},
    MethodRoute{"capabilities.list", handle_introspection_method},
    MethodRoute{"capability.list", handle_introspection_method},
    MethodRoute{"zarn.capabilities", handle_introspection_method},
    MethodRoute{"security.scan", handle_security_method},
    MethodRoute{"security.detect", handle_security_method},
    MethodRoute{"security.metrics", handle_security_method},
    MethodRoute{"security.audit_log", handle_security_method},
    MethodRoute{"security.respond", handle_security_respond},
    MethodRoute{"response.evaluate", handle_response_evaluate},
    MethodRoute{"threat.report", handle_threat_report},
    MethodRoute{"defense.status", handle_defense_status},
    MethodRoute{"defense.quarantine", handle_defense_quarantine},
    MethodRoute{"defense.release", handle_defense_release},
    MethodRoute{"baseline.observe", handle_baseline_observe},
    MethodRoute{"baseline.query", handle_baseline_query},
    MethodRoute{"baseline.anomaly", handle_baseline_anomaly},
    MethodRoute{"baseline.reset", handle_baseline_reset},
    MethodRoute{"security.advisory", handle_security_advisory},
    MethodRoute{"metadata.analyze", handle_metadata_analyze},
};

// The health methods answer even a quarantined source.
bool quarantine_exempt(std::string_view method) { return method == "health" || method.starts_with("health."); }

// The connection's token when it has one, else params._auth.token when that
// is a string (the empty string included).
std::optional<PresentedToken> effective_token(const ConnectionContext& ctx, const std::optional<Json>& params) {
  // The connection's token wins: once a handshake has set it, any params._auth.token is ignored.
  if (ctx.token) return PresentedToken(*ctx.token, TokenSource::Connection);
  // Any shape mismatch means no token rather than an error: params absent or not an object,
  // "_auth" missing or not an object, "token" missing or not a string (a number or null counts as
  // none).
  if (!params || !params->is_object()) return std::nullopt;
  const auto auth = params->find("_auth");
  if (auth == params->end() || !auth->is_object()) return std::nullopt;
  const auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return std::nullopt;
  return PresentedToken(token->get_ref<const Json::string_t&>(), TokenSource::Params);
}

// "::ffff:a.b.c.d" (in any spelling of the mapped form) as "a.b.c.d".
std::optional<std::string> mapped_ipv4(std::string_view host) {
  // The error_code overload makes an unparsable host return nothing instead of throwing.
  std::error_code ec;
  const auto address = asio::ip::make_address_v6(std::string(host), ec);
  if (ec || !address.is_v4_mapped()) return std::nullopt;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
}

Task<bool> is_quarantined(const SharedCore& core, const std::string& source) {
  const std::string key = quarantine_key(source);
  // The read lock is held only for this one lookup.
  auto locked = co_await core->read();
  co_return locked->defense().is_quarantined(key);
}

Task<JsonRpcResponse> refuse_quarantined(const SharedCore& core, std::string_view method, const std::string& source,
                                         Json id) {
  LOG_WARN_F_LIMITED(kTarget, log::fields(log::display("method", method), log::display("source", source)),
                     "Rejecting request from quarantined source");
  // The audit reason carries the full source, port included, not the host key.
  core::AuditEvent rejection = core::audit_events::GateRejection(std::string(method), "quarantined:" + source);
  co_await audit_gate_event(core, std::move(rejection), core::AuditSeverity::Warn);
  // Same code as a gate denial, with a different message.
  co_return JsonRpcResponse::error(std::move(id), -32001, fmt::format("source '{}' is quarantined", source));
}

// The method switch, after the front has let the call through.
Task<JsonRpcResponse> run_method(const SharedCore& core, Request request, Json id, AuthMode mode,
                                 CallerStanding caller) {
  // An unknown name is answered only after the front has admitted the call.
  const MethodHandler handler = find_method_handler(request.method);
  if (handler == nullptr) {
    co_return JsonRpcResponse::method_not_found(std::move(id), fmt::format("unknown method: {}", request.method));
  }
  // The call keeps a view of request.method; request lives in this frame until the handler's task
  // has finished, so the view stays valid.
  MethodCall call(core, request.method, std::move(request.params), std::move(id), mode, caller);
  // Keys repeated in params travel with the call so the typed readers can see them.
  call.params_repeats = std::move(request.params_repeats);
  co_return co_await handler(std::move(call));
}

}  // namespace

JsonRpcResponse server_stopping(Json id) { return JsonRpcResponse::error(std::move(id), -32000, "server is stopping"); }

// Linear scan of the table; each name appears once in it, so at most one entry matches.
MethodHandler find_method_handler(std::string_view method) {
  for (const auto& route : kRoutes) {
    if (route.name == method) return route.handler;
  }
  return nullptr;
}

std::string quarantine_key(std::string_view source) {
  if (source.starts_with('[')) {
    const auto close = source.find(']');
    // The count is close - 1 because the host starts at index 1; without a "]" everything after
    // "[" is taken.
    const std::string_view host = source.substr(1, close == std::string_view::npos ? close : close - 1);
    if (auto v4 = mapped_ipv4(host)) return std::move(*v4);
    return std::string(host);
  }
  return std::string(source.substr(0, source.find(':')));
}

Task<JsonRpcResponse> dispatch_request(const SharedCore& core, Request request, AuthMode mode,
                                       const ConnectionContext& ctx) {
  // The id is taken first so that every refusal below can echo it.
  Json id = request.id ? std::move(*request.id) : Json(nullptr);
  // The version is checked before anything else, quarantine included.
  if (request.jsonrpc != "2.0") {
    co_return JsonRpcResponse::error(std::move(id), -32600, "jsonrpc field must be \"2.0\"");
  }
  const std::optional<PresentedToken> token = effective_token(ctx, request.params);

  // Only remote connections carry a source, so Unix and loopback callers are never checked; health
  // methods pass even a quarantined source.
  if (ctx.source && !quarantine_exempt(request.method)) {
    const bool quarantined = co_await is_quarantined(core, *ctx.source);
    if (quarantined) co_return co_await refuse_quarantined(core, request.method, *ctx.source, std::move(id));
  }

  bool authenticated = false;
  if (token) {
    // The verifier is fetched for each request rather than held by the dispatcher.
    const auto verifier = current_token_verifier();
    authenticated = co_await verifier->verify(*token);
  }
  // The gate weighs the verified result, the auth mode and the origin; a token that fails
  // verification counts as none here.
  const bool admitted = co_await pass_method_gate(core, request.method, authenticated, mode, ctx.origin);
  if (!admitted) {
    co_return JsonRpcResponse::error(
        std::move(id), -32001,
        fmt::format("permission denied: method '{}' requires a capability token", request.method));
  }

  // Whether a token was presented is kept apart from whether it verified, so a handler can tell a
  // bad token from an absent one.
  const CallerStanding caller(ctx.origin, token.has_value(), authenticated);
  co_return co_await run_method(core, std::move(request), std::move(id), mode, caller);
}

}  // namespace corvelin::ipc
