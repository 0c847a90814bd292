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

Task<core::LifecycleState> read_state(const SharedCore& core) {
  auto locked = co_await core->read();
  co_return locked->state();
}

Json state_name(core::LifecycleState state) { return std::string(core::lifecycle_state_name(state)); }

}  // namespace

Task<JsonRpcResponse> handle_health_method(MethodCall call) {
  Json result = Json::object();
  if (call.method == method::kHealthLiveness) {
    result["status"] = "alive";
  } else if (call.method == method::kHealthReadiness) {
    const auto state = co_await read_state(call.core);
    result["ready"] = state == core::LifecycleState::Running;
    result["state"] = state_name(state);
  } else {
    // The lock is held until the report is JSON, so it shows one moment.
    auto locked = co_await call.core->read();
    result = core::health_report_to_json(locked->health_report());
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_lifecycle_method(MethodCall call) {
  Json result = Json::object();
  if (call.method == method::kLifecycleCapabilities) {
    result["capabilities"] = method_table_json();
    co_return call.success(std::move(result));
  }
  const auto state = co_await read_state(call.core);
  if (call.method == method::kLifecycleState) {
    result["state"] = state_name(state);
  } else {
    result["vantyl"] = IDENTITY.name;
    result["version"] = IDENTITY.version;
    result["status"] = state_name(state);
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_auth_method(MethodCall call) {
  Json result = Json::object();
  if (call.method == method::kAuthPeerInfo) {
    result["origin"] = origin_name(call.caller.origin);
    result["has_token"] = call.caller.has_token;
  } else {
    result["mode"] = auth_mode_name(call.caller.mode);
    if (call.method == method::kAuthCheck) result["authenticated"] = call.caller.authenticated;
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_introspection_method(MethodCall call) {
  if (call.method == method::kMethodGateStatus) co_return call.success(method_gate_status_result(call.caller.mode));
  if (call.method == method::kIdentityGet) co_return call.success(identity_result());
  if (call.method == method::kZarnCapabilities) co_return call.success(zarn_capabilities_result());
  co_return call.success(capabilities_result());
}

Json method_gate_status_result(AuthMode mode) {
  Json result = Json::object();
  result["mode"] = auth_mode_name(mode);
  result["origin_trust"] = Json::object({{"unix", "bypass"}, {"loopback", "bypass"}, {"remote", "token_required"}});
  result["public_methods"] = json_string_list(PUBLIC_METHODS);
  result["public_prefixes"] = json_string_list(PUBLIC_PREFIXES);
  result["token_extraction"] = "_auth.token";
  result["zarn_elevation"] = true;
  return result;
}

const Json& identity_result() {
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
