#pragma once
// The security methods: security.scan, security.detect, security.metrics and
// security.audit_log. They expose the core's scanning, detection passes,
// counters and audit log; detect records one audit entry per threat found.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_read.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// The page security.audit_log asks for: entries after `since_seq`, `limit`
// of them at most.
struct AuditPage {
  std::uint64_t since_seq = 0;
  std::size_t limit = 100;
};
inline std::size_t memory_held(const AuditPage&) { return 0; }
// params {"since_seq", "limit"} (100 by default, 1000 at most); a malformed
// member counts as absent, so no params are refused.
std::expected<AuditPage, std::string> read_audit_page(std::optional<json::Json>& params,
                                                      const json::RepeatedKeys& repeated);

Task<JsonRpcResponse> handle_security_scan(MethodCall call);
Task<JsonRpcResponse> handle_security_detect(MethodCall call);
Task<JsonRpcResponse> handle_security_metrics(MethodCall call);
Task<JsonRpcResponse> handle_security_audit_log(MethodCall call, Charged<AuditPage> page);

}  // namespace corvelin::ipc
