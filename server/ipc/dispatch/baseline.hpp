#pragma once
// The behavioural baseline methods (baseline.observe, baseline.query,
// baseline.anomaly, baseline.reset) and source screening (security.advisory).
// Params are checked before any lock; the core's lock is always taken before
// the baseline's own.
#include "common/asio.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// One handler per method, named for it.
Task<JsonRpcResponse> handle_baseline_observe(MethodCall call);
Task<JsonRpcResponse> handle_baseline_query(MethodCall call);
Task<JsonRpcResponse> handle_baseline_anomaly(MethodCall call);
Task<JsonRpcResponse> handle_baseline_reset(MethodCall call);
Task<JsonRpcResponse> handle_security_advisory(MethodCall call);

}  // namespace corvelin::ipc
