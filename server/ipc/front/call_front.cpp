/*
 * Admits or refuses one call in a fixed order: protocol version, source quarantine, token
 * verification, then the method gate. Each refusal becomes a Refusal that carries a JSON-RPC code.
 * The token is taken from the connection first and only then from params. A quarantined source is
 * turned away before its token reaches the verifier.
 */
#include "server/ipc/front/call_front.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/front/quarantine_key.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// The health methods answer even a quarantined source.
bool quarantine_exempt(std::string_view name) {
  return name == method::kHealth || name.starts_with(method::kHealthPrefix);
}

// The connection's token when it has one, else params._auth.token when that
// is a string (the empty string included).
std::optional<PresentedToken> effective_token(const ConnectionContext& ctx, const std::optional<Json>* params) {
  // A connection token wins, so a params token sent on a connection that holds one is never looked
  // at.
  if (ctx.token) return PresentedToken(*ctx.token, TokenSource::Connection);
  // A null pointer, empty params or params that are not an object all mean that no params token
  // was presented.
  if (params == nullptr || !*params || !(*params)->is_object()) return std::nullopt;
  const Json& object = **params;
  const auto auth = object.find("_auth");
  if (auth == object.end() || !auth->is_object()) return std::nullopt;
  const auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return std::nullopt;
  return PresentedToken(token->get_ref<const Json::string_t&>(), TokenSource::Params);
}

}  // namespace

Task<bool> is_quarantined(const SharedCore& core, const std::string& source) {
  // The defense state is queried by quarantine_key(source), not by the raw source text.
  const std::string key = quarantine_key(source);
  auto locked = co_await core->read();
  co_return locked->defense().is_quarantined(key);
}

Task<Refusal> refuse_quarantined(const SharedCore& core, std::string_view method, const std::string& source) {
  LOG_WARN_F_LIMITED(kDispatchTarget,
                     log::fields(log::display("method", log::peer_text(method)), log::display("source", source)),
                     "Rejecting request from quarantined source");
  core::AuditEvent rejection = core::audit_events::GateRejection(std::string(method), "quarantined:" + source);
  co_await audit_refusal(core, source, std::move(rejection), core::AuditSeverity::Warn,
                         core::AuditCategory::MethodGate);
  co_return Refusal{-32001, fmt::format("source '{}' is quarantined", source)};
}

namespace {

Task<bool> verifies(const Services& services, const std::optional<PresentedToken>& token) {
  // With no token, or with no verifier configured, the call counts as unauthenticated and the
  // verifier is not called.
  if (!token || !services.verifier) co_return false;
  co_return co_await services.verifier->verify(*token);
}

}  // namespace

Task<std::expected<CallerStanding, Refusal>> admit(const Services& services, FrontCall call,
                                                   const ConnectionContext& ctx) {
  // An absent version passes. Only a present value other than "2.0", such as "1.0", gives -32600.
  if (call.jsonrpc && *call.jsonrpc != "2.0") {
    co_return std::unexpected(Refusal{-32600, "jsonrpc field must be \"2.0\""});
  }
  const std::optional<PresentedToken> token = effective_token(ctx, call.params);

  if (ctx.source && !quarantine_exempt(call.method)) {
    const bool quarantined = co_await is_quarantined(services.core, *ctx.source);
    if (quarantined) co_return std::unexpected(co_await refuse_quarantined(services.core, call.method, *ctx.source));
  }

  const bool authenticated = co_await verifies(services, token);
  // A public call skips the gate, so it is admitted even when its token failed to verify.
  bool admitted = call.public_call;
  if (!admitted) {
    admitted = co_await pass_method_gate(services.core, call.method, authenticated, ctx.mode, ctx.origin, ctx.source);
  }
  if (!admitted) {
    co_return std::unexpected(
        Refusal{-32001, fmt::format("permission denied: method '{}' requires a capability token", call.method)});
  }
  // has_token is true for any presented token, even an empty or unverified one, while
  // authenticated records whether it verified.
  co_return CallerStanding(ctx.origin, ctx.mode, token.has_value(), authenticated);
}

}  // namespace corvelin::ipc
