/*
 * Answers the public methods that only report on the service and never read params. Some reply
 * from the caller's own connection facts in `call.caller` and never touch the core. Others take
 * the core's read lock, either briefly through `read_state` or, for health.check, until the report
 * is turned into JSON. The identity, capabilities and zarn results are constant: each is built
 * once in a function-local static and copied into every reply. Identity and capabilities share the
 * members that `add_identity_members` writes.
 */
#include "server/ipc/dispatch/introspection.hpp"

#include <string>
#include <utility>

#include "core/health.hpp"
#include "core/lifecycle_state.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/front/method_gate.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// The members every identity-style answer shares.
void add_identity_members(Json& out) {
  out["vantyl"] = IDENTITY.name;
  out["version"] = IDENTITY.version;
  out["protocol"] = json_string_list(IDENTITY.protocols);
  out["protocol_negotiation"] = IDENTITY.protocol_negotiation;
  out["transport"] = json_string_list(IDENTITY.transports);
}

// Each group as {"methods": its actions, "type": its word}.
Json provided_capabilities_json() {
  Json out = Json::array();
  for (const auto& group : PROVIDED_CAPABILITIES) {
    Json entry = Json::object();
    entry["type"] = group.type;
    entry["methods"] = json_string_list(group.actions);
    out.push_back(std::move(entry));
  }
  return out;
}

// The read lock lives only inside this coroutine and is released when it returns. Readiness,
// lifecycle.state and lifecycle.status each see one reading of the state, which may change right
// after.
Task<core::LifecycleState> read_state(const SharedCore& core) {
  auto locked = co_await core->read();
  co_return locked->state();
}

Json state_name(core::LifecycleState state) { return std::string(core::lifecycle_state_name(state)); }

}  // namespace

Task<JsonRpcResponse> handle_health_liveness(MethodCall call) {
  co_return call.success(result_object("status", "alive"));
}

Task<JsonRpcResponse> handle_health_readiness(MethodCall call) {
  const auto state = co_await read_state(call.core);
  // `ready` is true only for Running; any other state gives false, with that state's name beside
  // it.
  co_return call.success(
      result_object("ready", state == core::LifecycleState::Running, "state", state_name(state)));
}

Task<JsonRpcResponse> handle_health_check(MethodCall call) {
  Json result;
  {
    // The lock is held until the report is JSON, so it shows one moment.
    auto locked = co_await call.core->read();
    result = core::health_report_to_json(locked->health_report());
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_lifecycle_state(MethodCall call) {
  const auto state = co_await read_state(call.core);
  co_return call.success(result_object("state", state_name(state)));
}

Task<JsonRpcResponse> handle_lifecycle_status(MethodCall call) {
  const auto state = co_await read_state(call.core);
  co_return call.success(
      result_object("vantyl", IDENTITY.name, "version", IDENTITY.version, "status", state_name(state)));
}

Task<JsonRpcResponse> handle_lifecycle_capabilities(MethodCall call) {
  // Unlike `capabilities_result`, this builds the method table again on every call rather than
  // keeping a built copy.
  co_return call.success(result_object("capabilities", method_table_json()));
}

Task<JsonRpcResponse> handle_auth_check(MethodCall call) {
  // Answered from the request's caller facts alone, with no lock and no core access; auth.mode and
  // auth.peer_info below work the same way.
  co_return call.success(
      result_object("mode", auth_mode_name(call.caller.mode), "authenticated", call.caller.authenticated));
}

Task<JsonRpcResponse> handle_auth_mode(MethodCall call) {
  co_return call.success(result_object("mode", auth_mode_name(call.caller.mode)));
}

Task<JsonRpcResponse> handle_auth_peer_info(MethodCall call) {
  co_return call.success(
      result_object("origin", origin_name(call.caller.origin), "has_token", call.caller.has_token));
}

Task<JsonRpcResponse> handle_method_gate_status(MethodCall call) {
  // Not cached like the other fixed results, because the reported mode comes from each caller.
  co_return call.success(method_gate_status_result(call.caller.mode));
}

// The fixed results are copied into owners: a copy cut short by memory lets
// its part go without allocating.
Task<JsonRpcResponse> handle_identity_get(MethodCall call) {
  co_return call.success(json::copied(identity_result()));
}

Task<JsonRpcResponse> handle_capabilities_list(MethodCall call) {
  co_return call.success(json::copied(capabilities_result()));
}

Task<JsonRpcResponse> handle_zarn_capabilities(MethodCall call) {
  co_return call.success(json::copied(zarn_capabilities_result()));
}

Json method_gate_status_result(AuthMode mode) {
  Json result = Json::object();
  result["mode"] = auth_mode_name(mode);
  // The three origins and their trust words are fixed here; `result_object`'s object is moved out
  // of what it returns rather than copied.
  result["origin_trust"] = std::move(*result_object("unix", "bypass", "loopback", "bypass", "remote", "token_required"));
  result["public_methods"] = json_string_list(PUBLIC_METHODS);
  result["public_prefixes"] = json_string_list(PUBLIC_PREFIXES);
  result["token_extraction"] = "_auth.token";
  result["zarn_elevation"] = true;
  return result;
}

const Json& identity_result() {
  // A function-local static is initialised once, on first use, even with concurrent callers. Every
  // later call returns the same object, which the handlers copy into each reply.
  static const Json result = [] {
    Json out = Json::object();
    add_identity_members(out);
    out["domain"] = IDENTITY.domain;
    out["license"] = IDENTITY.license;
    return out;
  }();
  return result;
}

const Json& capabilities_result() {
  static const Json result = [] {
    Json out = Json::object();
    add_identity_members(out);
    out["capabilities"] = method_table_json();
    // "capabilities" and "methods" each receive their own copy of the method table, and "count" is
    // the number of entries in METHOD_TABLE.
    out["count"] = METHOD_TABLE.size();
    out["methods"] = method_table_json();
    out["provided_capabilities"] = provided_capabilities_json();
    out["consumed_capabilities"] = json_string_list(CONSUMED_CAPABILITIES);
    return out;
  }();
  return result;
}

const Json& zarn_capabilities_result() {
  static const Json result = [] {
    Json out = Json::object();
    // All values are fixed literals except "handshake", which is the method name
    // `method::kZarnNegotiate`.
    out["protocol"] = "zarn-v1";
    out["version"] = "1.0";
    out["phase"] = 3;
    out["ciphers"] = Json::array({"chacha20-poly1305", "null"});
    out["preferred"] = "chacha20-poly1305";
    out["key_derivation"] = "hkdf-sha256";
    out["handshake"] = method::kZarnNegotiate;
    out["bond_types"] = Json::array({"Covalent", "Metallic", "Ionic"});
    out["fallback"] = "null";
    return out;
  }();
  return result;
}

}  // namespace corvelin::ipc
