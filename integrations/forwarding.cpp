#include "integrations/forwarding.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/version.hpp"
#include "core/json_fields.hpp"
#include "integrations/socket_dir.hpp"

namespace corvelin::integrations {

namespace {

constexpr std::uint64_t kDefaultIntervalSecs = 10;
constexpr std::uint64_t kDefaultTimeoutSecs = 5;

struct ForwardTarget {
  const char* transport_var;
  const char* endpoint_var;
  std::string_view socket_name;
  std::string_view method;
  std::string_view success_message;
  std::string_view failure_message;
};

constexpr ForwardTarget kQuorrel{
    .transport_var = "QUORREL_TRANSPORT",
    .endpoint_var = "QUORREL_ENDPOINT",
    .socket_name = "provenance.sock",
    .method = "dag.event.append",
    .success_message = "forwarded to provenance DAG",
    .failure_message = "provenance DAG forward failed",
};
constexpr ForwardTarget kDunmarrow{
    .transport_var = "DUNMARROW_TRANSPORT",
    .endpoint_var = "DUNMARROW_ENDPOINT",
    .socket_name = "attribution.sock",
    .method = "braid.create",
    .success_message = "forwarded to attribution braid",
    .failure_message = "attribution braid forward failed",
};

// The pause of one period: never shorter than a second, so passes cannot run
// back to back, and never past what the steady clock can count.
std::chrono::steady_clock::duration pause_of(std::chrono::seconds interval) {
  if (interval.count() < 1) return std::chrono::seconds(1);
  return saturating_cast<std::chrono::steady_clock::duration>(interval);
}

core::AuditSeverity forward_min_severity(std::optional<std::string> value) {
  if (!value) return core::AuditSeverity::Warn;
  *value = ascii::to_lower(*value);
  if (*value == "info") return core::AuditSeverity::Info;
  // Critical-only forwarding is not offered: "critical" means Error and up.
  if (*value == "error" || *value == "critical") return core::AuditSeverity::Error;
  return core::AuditSeverity::Warn;
}

json::Json timestamp_json(WallTime time) {
  const core::Duration since = core::duration_since_epoch(time);
  json::Json obj = json::Json::object();
  obj["nanos_since_epoch"] = since.nanos;
  obj["secs_since_epoch"] = since.secs;
  return obj;
}

json::Json correlation_json(const core::AuditEntry& entry) {
  if (!entry.correlation_id) return nullptr;
  return *entry.correlation_id;
}

// Raised when the task was cancelled while a call ran, so the task ends as
// cancelled instead of logging the aborted call as a refusal.
Task<void> end_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

// Sends one entry to one target; true when the target accepted it.
Task<bool> send_entry(const ForwardTarget& target, json::Json params, std::uint64_t seq, std::chrono::seconds timeout) {
  auto endpoint = resolve_forwarding_endpoint(target.transport_var, target.endpoint_var, target.socket_name);
  auto outcome =
      co_await forward_to_target(std::move(endpoint), std::string(target.method), std::move(params), timeout);
  co_await end_if_cancelled();
  if (outcome) {
    LOG_DEBUG_F(kForwardingTarget, log::fields(log::display("seq", seq)), "{}", target.success_message);
    co_return true;
  }
  LOG_WARN_F(kForwardingTarget, log::fields(log::display("seq", seq), log::display("err", outcome.error().display())), "{}",
             target.failure_message);
  co_return false;
}

// Every enabled target is tried, even after one refused: a target that
// accepts keeps receiving the entry until all accept it.
Task<bool> deliver(const ForwardingConfig& config, const core::AuditEntry& entry) {
  bool delivered = true;
  if (config.dag_enabled) {
    delivered = co_await send_entry(kQuorrel, dag_event_params(entry), entry.seq, config.timeout) && delivered;
  }
  if (config.braid_enabled) {
    delivered = co_await send_entry(kDunmarrow, braid_create_params(entry), entry.seq, config.timeout) && delivered;
  }
  co_return delivered;
}

// One pass over the entries after `cursor`; returns the new cursor. It stops
// at the first entry a target refused, so that entry heads the next pass.
Task<std::uint64_t> forward_pass(const ForwardingConfig& config, std::uint64_t cursor) {
  const std::vector<core::AuditEntry> batch =
      co_await config.audit_log->query_audit_events(cursor, FORWARD_BATCH_LIMIT);
  for (const core::AuditEntry& entry : batch) {
    if (core::audit_severity_code(entry.severity) < core::audit_severity_code(config.min_severity)) {
      cursor = entry.seq;
      continue;
    }
    if (!co_await deliver(config, entry)) break;
    cursor = entry.seq;
  }
  co_return cursor;
}

}  // namespace

ForwardingConfig forwarding_config_from_env(std::shared_ptr<core::SecurityAuditLog> audit_log) {
  ForwardingConfig config;
  config.interval = std::max(saturating_seconds(env::unsigned_or("CORVELIN_FORWARD_INTERVAL", kDefaultIntervalSecs)),
                             std::chrono::seconds(1));
  config.timeout = saturating_seconds(env::unsigned_or("CORVELIN_FORWARD_TIMEOUT", kDefaultTimeoutSecs));
  config.dag_enabled = true;
  config.braid_enabled = true;
  config.min_severity = forward_min_severity(env::var("CORVELIN_FORWARD_MIN_SEVERITY"));
  config.audit_log = std::move(audit_log);
  return config;
}

Task<void> run_forwarding_loop(ForwardingConfig config) {
  std::uint64_t cursor = co_await config.audit_log->latest_audit_seq();
  LOG_INFO_F(kForwardingTarget,
             log::fields(log::display("cursor", cursor), log::display("dag", config.dag_enabled),
                         log::display("braid", config.braid_enabled)),
             "RW-5 Phase 3 forwarding loop started");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The pause starts when a pass ends, so a slow pass delays the next one
    // instead of being followed by passes that catch up.
    timer.expires_after(pause_of(config.interval));
    co_await timer.async_wait(asio::use_awaitable);
    cursor = co_await forward_pass(config, cursor);
  }
}

std::optional<TransportEndpoint> resolve_forwarding_endpoint(const char* transport_var, const char* endpoint_var,
                                                             std::string_view socket_name) {
  if (auto endpoint = endpoint_from_env(transport_var)) return endpoint;
  if (const auto text = env::var(endpoint_var)) {
    if (auto endpoint = parse_host_port(*text)) return endpoint;
  }
  std::string path = resolve_socket_dir();
  path += '/';
  path += socket_name;
  if (path_exists(path)) return TransportEndpoint::uds(std::move(path));
  return std::nullopt;
}

Task<std::expected<json::Json, RpcError>> forward_to_target(std::optional<TransportEndpoint> endpoint,
                                                            std::string method, json::Json params,
                                                            std::chrono::seconds timeout) {
  if (!endpoint) co_return std::unexpected(RpcError::io("no endpoint resolved for forwarding target"));
  std::optional<json::Json> call_params(std::move(params));
  co_return co_await RpcClient::call(std::move(*endpoint), std::move(method), std::move(call_params),
                                     saturating_cast<std::chrono::milliseconds>(timeout));
}

json::Json dag_event_params(const core::AuditEntry& entry) {
  json::Json params = json::Json::object();
  params["correlation_id"] = correlation_json(entry);
  params["event_source"] = core::audit_category_to_json(entry.category);
  params["event_type"] = "security_audit";
  params["payload"] = core::audit_event_to_json(entry.event);
  params["seq"] = entry.seq;
  params["severity"] = core::audit_severity_to_json(entry.severity);
  params["source_vantyl"] = SERVICE_WORD;
  params["timestamp"] = timestamp_json(entry.timestamp);
  return params;
}

json::Json braid_create_params(const core::AuditEntry& entry) {
  json::Json anchor = json::Json::object();
  anchor["seq"] = entry.seq;
  anchor["severity"] = core::audit_severity_to_json(entry.severity);
  anchor["source"] = core::audit_category_to_json(entry.category);
  anchor["timestamp"] = timestamp_json(entry.timestamp);

  json::Json params = json::Json::object();
  params["anchor"] = std::move(anchor);
  params["braid_type"] = "security_attestation";
  params["correlation_id"] = correlation_json(entry);
  params["payload"] = core::audit_event_to_json(entry.event);
  params["source"] = SERVICE_WORD;
  return params;
}

}  // namespace corvelin::integrations
