/*
 * Answers health, lifecycle, auth and introspection calls, each handler branching on the method
 * name it receives. Fixed results (the method table, identity, capabilities, zarn capabilities)
 * are built once on first use in function-local statics and returned by reference. Answers that
 * depend on the core take its read lock only while reading; auth answers come from the caller
 * standing and auth mode the call carries, without the core.
 */
#include "server/ipc/dispatch_introspection.hpp"

#include <string>
#include <utility>

#include "common/protocol.hpp"
#include "common/version.hpp"
#include "core/health.hpp"
#include "core/lifecycle_state.hpp"
#include "server/ipc/method_gate.hpp"
#include "server/ipc/method_names.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// Copies the view into an owned string before it joins the array.
void push_json_string(Json& list, std::string_view text) { list.push_back(std::string(text)); }

// Keeps the names' order; any range whose elements convert to string_view works.
template <class Names>
Json string_list(const Names& names) {
  Json list = Json::array();
  for (std::string_view name : names) push_json_string(list, name);
  return list;
}

// Both constant lists back to back.
const Json& method_table_json() {
  // Built once, under the language's thread-safe static initialization; the general names come
  // first, then the zarn names.
  static const Json table = [] {
    Json out = string_list(GENERAL_METHOD_NAMES);
    for (auto name : ZARN_METHOD_NAMES) push_json_string(out, name);
    return out;
  }();
  return table;
}

// The members every identity-style answer shares.
void add_identity_members(Json& out) {
  // Shared by identity.get and the capabilities answer, so both report the same service word,
  // version and protocols.
  out["vantyl"] = SERVICE_WORD;
  out["version"] = VERSION;
  out["protocol"] = Json::array({"jsonrpc-2.0", BINARY_PROTOCOL_NAME});
  out["protocol_negotiation"] = "G65";
  out["transport"] = Json::array({"uds", "tcp"});
}

Json capability(std::string_view type, Json methods) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["methods"] = std::move(methods);
  return entry;
}

// Action names without the domain prefix, in the order they are announced.
Json provided_capabilities_json() {
  // A literal list, not derived from the routing or method tables, so it changes only when edited
  // here.
  return Json::array({
      capability("security", Json::array({"scan", "detect", "respond", "metrics", "audit_log", "advisory"})),
      capability("health", Json::array({"liveness", "readiness", "check"})),
      capability("defense", Json::array({"status", "quarantine", "release"})),
      capability("baseline", Json::array({"observe", "query", "anomaly", "reset"})),
      capability("response", Json::array({"evaluate"})),
      capability("threat", Json::array({"report"})),
      capability("method_gate", Json::array({"status"})),
      capability("auth", Json::array({"check", "mode", "peer_info"})),
      capability("metadata", Json::array({"analyze"})),
      capability("lifecycle", Json::array({"state", "status", "capabilities"})),
      capability("zarn", Json::array({"negotiate", "capabilities"})),
  });
}

// The lock goes when this coroutine returns; callers get a copy of the state at one moment.
Task<core::LifecycleState> read_state(const SharedCore& core) {
  auto locked = co_await core->read();
  co_return locked->state();
}

Json state_name(core::LifecycleState state) { return std::string(core::lifecycle_state_name(state)); }

}  // namespace

Task<JsonRpcResponse> handle_health_method(MethodCall call) {
  Json result = Json::object();
  // Any name other than liveness and readiness gets the full health report.
  if (call.method == "health.liveness") {
    result["status"] = "alive";
  } else if (call.method == "health.readiness") {
    const auto state = co_await read_state(call.core);
    // True only in Running; any other state answers false with its name.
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
  // Answered before any lock, since the table is fixed.
  if (call.method == "lifecycle.capabilities") {
    result["capabilities"] = method_table_json();
    co_return call.success(std::move(result));
  }
  const auto state = co_await read_state(call.core);
  // Any name other than lifecycle.state gets the status form with service word and version.
  if (call.method == "lifecycle.state") {
    result["state"] = state_name(state);
  } else {
    result["vantyl"] = SERVICE_WORD;
    result["version"] = VERSION;
    result["status"] = state_name(state);
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_auth_method(MethodCall call) {
  Json result = Json::object();
  if (call.method == "auth.peer_info") {
    result["origin"] = origin_name(call.caller.origin);
    result["has_token"] = call.caller.has_token;
  } else {
    // auth.mode and auth.check share the mode; only auth.check adds whether the caller
    // authenticated.
    result["mode"] = auth_mode_name(call.mode);
    if (call.method == "auth.check") result["authenticated"] = call.caller.authenticated;
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_introspection_method(MethodCall call) {
  if (call.method == "method_gate.status") co_return call.success(method_gate_status_result(call.mode));
  if (call.method == "identity.get") co_return call.success(identity_result());
  if (call.method == "zarn.capabilities") co_return call.success(zarn_capabilities_result());
  // Any name not matched above gets the full capabilities answer.
  co_return call.success(capabilities_result());
}

Json method_gate_status_result(AuthMode mode) {
  Json result = Json::object();
  result["mode"] = auth_mode_name(mode);
  // A fixed description of each origin's trust; it reads no gate settings.
  result["origin_trust"] = Json::object({{"unix", "bypass"}, {"loopback", "bypass"}, {"remote", "token_required"}});
  result["public_methods"] = string_list(PUBLIC_METHODS);
  result["public_prefixes"] = string_list(PUBLIC_PREFIXES);
  result["token_extraction"] = "_auth.token";
  result["zarn_elevation"] = true;
  return result;
}

const Json& identity_result() {
  // Built on the first call; later calls return the same object.
  static const Json result = [] {
    Json out = Json::object();
    add_identity_members(out);
    out["domain"] = "security";
    out["license"] = LICENSE_ID;
    return out;
  }();
  return result;
}

const Json& capabilities_result() {
  static const Json result = [] {
    Json out = Json::object();
    add_identity_members(out);
    out["capabilities"] = method_table_json();
    // count is the method table's size, while capabilities and methods both repeat the combined
    // name list.
    out["count"] = METHOD_TABLE.size();
    out["methods"] = method_table_json();
    out["provided_capabilities"] = provided_capabilities_json();
    out["consumed_capabilities"] = string_list(CONSUMED_CAPABILITIES);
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
    out["handshake"] = "zarn.negotiate";
    out["bond_types"] = Json::array({"Covalent", "Metallic", "Ionic"});
    out["fallback"] = "null";
    return out;
  }();
  return result;
}

}  // namespace corvelin::ipc
