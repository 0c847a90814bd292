#pragma once
// Copies the security audit entries recorded while the service runs to the
// provenance DAG (Quorrel) and the attribution braids (Dunmarrow): in order,
// at least once, holding back everything after an entry a target refused
// until that target accepts it or the audit log forgets it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "core/observability/audit_log.hpp"
#include "integrations/endpoints.hpp"
#include "integrations/rpc.hpp"

namespace corvelin::integrations {

// The most entries read from the audit log in one pass.
inline constexpr std::size_t FORWARD_BATCH_LIMIT = 50;

struct ForwardingConfig {
  std::chrono::seconds interval{10};  // pause before each pass that follows an idle one; below 1 s counts as 1 s
  std::chrono::seconds timeout{5};    // bound of every outbound call
  bool dag_enabled = true;            // forward to Quorrel
  bool braid_enabled = true;          // forward to Dunmarrow
  core::AuditSeverity min_severity = core::AuditSeverity::Warn;
  std::shared_ptr<core::SecurityAuditLog> audit_log;
};

// The loop's settings from CORVELIN_FORWARD_INTERVAL (default 10 s, a 0 is
// raised to 1 s), CORVELIN_FORWARD_TIMEOUT (default 5 s) and
// CORVELIN_FORWARD_MIN_SEVERITY ("info", "error", "critical" in any letter
// case; "critical" selects Error; anything else Warn), with both targets on.
// Unusable numbers give the defaults silently; huge ones saturate.
ForwardingConfig forwarding_config_from_env(std::shared_ptr<core::SecurityAuditLog> audit_log);

// Starts after the newest entry already in the log, then, one `interval`
// after each pass, forwards the new entries at or above `min_severity`; a
// pass that got through a full batch is followed at once by the next. Logs a
// failure that repeats unchanged once and then counts it, says when a target
// accepts again, and counts entries the log dropped before they were read.
// Ends only when cancelled; a failing target never ends it.
Task<void> run_forwarding_loop(ForwardingConfig config);

// A target's endpoint, looked up afresh: the JSON of `transport_var`, else
// host:port in `endpoint_var`, else the socket file `socket_name` in the
// socket directory if something exists there. Unusable settings fall through.
std::optional<TransportEndpoint> resolve_forwarding_endpoint(const char* transport_var, const char* endpoint_var,
                                                             std::string_view socket_name);

// One plain call (no handshake) bounded by `timeout`; without an endpoint no
// connection is made and the result is Io "no endpoint resolved for
// forwarding target".
Task<std::expected<json::Json, RpcError>> forward_to_target(std::optional<TransportEndpoint> endpoint,
                                                            std::string method, json::Json params,
                                                            std::chrono::seconds timeout);

// The params of "dag.event.append" and "braid.create" for one entry. A
// timestamp before the Unix epoch is written as the epoch itself.
json::Json dag_event_params(const core::AuditEntry& entry);
json::Json braid_create_params(const core::AuditEntry& entry);

}  // namespace corvelin::integrations
