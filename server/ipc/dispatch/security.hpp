#pragma once
// The security methods: security.scan, security.detect, security.metrics and
// security.audit_log. They expose the core's scanning, detection passes,
// counters and audit log; detect records one audit entry per threat found.
#include "common/asio.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// security.scan, security.detect, security.metrics, security.audit_log.
Task<JsonRpcResponse> handle_security_method(MethodCall call);

}  // namespace corvelin::ipc
