#pragma once
// The methods by which a caller learns about the service without changing
// anything: liveness, readiness and health, the lifecycle state, its own
// authentication standing, the method gate's rules, the service's identity
// and the methods and capabilities it offers. All are public; none reads params.
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// health.liveness answers without the core; health.readiness and
// health.check read it.
Task<JsonRpcResponse> handle_health_liveness(MethodCall call);
Task<JsonRpcResponse> handle_health_readiness(MethodCall call);
Task<JsonRpcResponse> handle_health_check(MethodCall call);
// lifecycle.state and lifecycle.status read the core's state;
// lifecycle.capabilities is the method table.
Task<JsonRpcResponse> handle_lifecycle_state(MethodCall call);
Task<JsonRpcResponse> handle_lifecycle_status(MethodCall call);
Task<JsonRpcResponse> handle_lifecycle_capabilities(MethodCall call);
// auth.check, auth.mode, auth.peer_info: the request's effective token facts.
Task<JsonRpcResponse> handle_auth_check(MethodCall call);
Task<JsonRpcResponse> handle_auth_mode(MethodCall call);
Task<JsonRpcResponse> handle_auth_peer_info(MethodCall call);
// method_gate.status, identity.get, capabilities.list (and its older name
// capability.list), zarn.capabilities: constant apart from the mode.
Task<JsonRpcResponse> handle_method_gate_status(MethodCall call);
Task<JsonRpcResponse> handle_identity_get(MethodCall call);
Task<JsonRpcResponse> handle_capabilities_list(MethodCall call);
Task<JsonRpcResponse> handle_zarn_capabilities(MethodCall call);

// The results that need no core; the constant ones are built once.
json::Json method_gate_status_result(AuthMode mode);
const json::Json& identity_result();
const json::Json& capabilities_result();
const json::Json& zarn_capabilities_result();

}  // namespace corvelin::ipc
