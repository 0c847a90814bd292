#pragma once
// The defense methods: security.respond and response.evaluate act on (or only
// judge) a threat the caller supplies, threat.report runs a detection pass and
// reports it with the counters and the defense state, and defense.status,
// defense.quarantine and defense.release read and change the quarantine map.
#include "common/asio.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// One handler per method, named for it.
Task<JsonRpcResponse> handle_security_respond(MethodCall call);
Task<JsonRpcResponse> handle_response_evaluate(MethodCall call);
Task<JsonRpcResponse> handle_threat_report(MethodCall call);
Task<JsonRpcResponse> handle_defense_status(MethodCall call);
Task<JsonRpcResponse> handle_defense_quarantine(MethodCall call);
Task<JsonRpcResponse> handle_defense_release(MethodCall call);

}  // namespace corvelin::ipc
