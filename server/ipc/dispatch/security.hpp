#pragma once
// The security methods: security.scan, security.detect, security.metrics and
// security.audit_log. They expose the core's scanning, detection passes,
// counters and audit log; detect records one audit entry per threat found.
#include "common/asio.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

Task<JsonRpcResponse> handle_security_scan(MethodCall call);
Task<JsonRpcResponse> handle_security_detect(MethodCall call);
Task<JsonRpcResponse> handle_security_metrics(MethodCall call);
// params {"since_seq", "limit"} (100 by default, 1000 at most); a malformed
// member counts as absent.
Task<JsonRpcResponse> handle_security_audit_log(MethodCall call);

}  // namespace corvelin::ipc
