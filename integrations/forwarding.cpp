#include "integrations/forwarding.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/log_text.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/version.hpp"
#include "core/json_fields.hpp"
#include "integrations/socket_dir.hpp"

namespace corvelin::integrations {

namespace {

constexpr std::uint64_t kDefaultIntervalSecs = 10;
constexpr std::uint64_t kDefaultTimeoutSecs = 5;

// How long identical failures and dropped entries are counted before a line
// reports them.
constexpr std::chrono::minutes kReportPeriod{1};

// Per target, a failure that repeats unchanged is written once; its repeats
// are counted and summarised at most once a period until it changes or the
// target accepts again. Static: limiter sites live as long as the registry.
log::RepeatLimiter g_quorrel_failures(log::limiter_registry(), log::Level::Warn, kForwardingTarget,
                                      "provenance DAG forward failed", 1, kReportPeriod,
                                      log::RepeatLimiter::Renew::UntilReleased);
log::RepeatLimiter g_dunmarrow_failures(log::limiter_registry(), log::Level::Warn, kForwardingTarget,
                                        "attribution braid forward failed", 1, kReportPeriod,
                                        log::RepeatLimiter::Renew::UntilReleased);

struct ForwardTarget {
  std::string_view name;
  const char* transport_var;
  const char* endpoint_var;
  std::string_view socket_name;
  std::string_view method;
  std::string_view success_message;
  std::string_view failure_message;
  std::string_view recovery_message;
  log::RepeatLimiter* failures;
};

constexpr ForwardTarget kQuorrel{
    .name = "Quorrel",
    .transport_var = "QUORREL_TRANSPORT",
    .endpoint_var = "QUORREL_ENDPOINT",
    .socket_name = "provenance.sock",
    .method = "dag.event.append",
    .success_message = "forwarded to provenance DAG",
    .failure_message = "provenance DAG forward failed",
    .recovery_message = "provenance DAG forward recovered",
    .failures = &g_quorrel_failures,
};
constexpr ForwardTarget kDunmarrow{
    .name = "Dunmarrow",
    .transport_var = "DUNMARROW_TRANSPORT",
    .endpoint_var = "DUNMARROW_ENDPOINT",
    .socket_name = "attribution.sock",
    .method = "braid.create",
    .success_message = "forwarded to attribution braid",
    .failure_message = "attribution braid forward failed",
    .recovery_message = "attribution braid forward recovered",
    .failures = &g_dunmarrow_failures,
};

// Forwarding cannot be switched off; this is the setting that quietens it.
constexpr std::string_view kQuietHint =
    "repeats are counted; CORVELIN_FORWARD_MIN_SEVERITY=error forwards only Error and Critical entries";

// The loop's memory between passes.
struct ForwardState {
  std::uint64_t cursor = 0;
  // The error text of each target's current run of failures, if it fails.
  std::optional<std::string> quorrel_failing;
  std::optional<std::string> dunmarrow_failing;
  // Entries the audit log dropped before they were read, not yet reported,
  // and when the last report was written.
  std::uint64_t dropped = 0;
  std::optional<log::LimitClock::time_point> dropped_reported;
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

// Where a failing target was looked for, for the operator who wants to
// point it somewhere or provide it.
std::string target_location(const ForwardTarget& target, const std::optional<TransportEndpoint>& endpoint) {
  if (!endpoint) {
    return fmt::format("none ({} and {} unset or unusable, no {}/{})", target.transport_var, target.endpoint_var,
                       resolve_socket_dir(), target.socket_name);
  }
  if (const auto* uds = endpoint->as_uds()) return "unix://" + uds->path;
  if (const auto* tcp = endpoint->as_tcp()) return fmt::format("tcp://{}:{}", tcp->host, tcp->port);
  return endpoint->debug();
}

void log_failure(const ForwardTarget& target, std::optional<std::string>& failing,
                 const std::optional<TransportEndpoint>& endpoint, std::uint64_t seq, std::string err) {
  if (failing != err) {
    // A different failure is news: the previous run's count goes out first.
    target.failures->release();
    failing = std::move(err);
  }
  if (!log::enabled(log::Level::Warn, kForwardingTarget) || !target.failures->admit(log::LimitClock::now())) return;
  LOG_WARN_F(kForwardingTarget,
             log::fields(log::display("seq", seq), log::display("err", log::peer_text(*failing)),
                         log::display("target", target.name), log::debug("endpoint", target_location(target, endpoint)),
                         log::debug("hint", kQuietHint)),
             "{}", target.failure_message);
}

// Sends one entry to one target; true when the target accepted it.
Task<bool> send_entry(const ForwardTarget& target, std::optional<std::string>& failing, json::Json params,
                      std::uint64_t seq, std::chrono::seconds timeout) {
  auto endpoint = resolve_forwarding_endpoint(target.transport_var, target.endpoint_var, target.socket_name);
  auto outcome = co_await forward_to_target(endpoint, std::string(target.method), std::move(params), timeout);
  co_await end_if_cancelled();
  if (!outcome) {
    log_failure(target, failing, endpoint, seq, outcome.error().display());
    co_return false;
  }
  LOG_DEBUG_F(kForwardingTarget, log::fields(log::display("seq", seq)), "{}", target.success_message);
  if (failing) {
    target.failures->release();
    failing.reset();
    LOG_INFO_F(kForwardingTarget,
               log::fields(log::display("seq", seq), log::debug("endpoint", target_location(target, endpoint))), "{}",
               target.recovery_message);
  }
  co_return true;
}

// Every enabled target is tried, even after one refused: a target that
// accepts keeps receiving the entry until all accept it.
Task<bool> deliver(const ForwardingConfig& config, ForwardState& state, const core::AuditEntry& entry) {
  bool delivered = true;
  if (config.dag_enabled) {
    delivered = co_await send_entry(kQuorrel, state.quorrel_failing, dag_event_params(entry), entry.seq,
                                    config.timeout) &&
                delivered;
  }
  if (config.braid_enabled) {
    delivered = co_await send_entry(kDunmarrow, state.dunmarrow_failing, braid_create_params(entry), entry.seq,
                                    config.timeout) &&
                delivered;
  }
  co_return delivered;
}

// Counts the entries the audit log dropped before this loop read them; one
// line a period at most carries the count, so that a log that overflows on
// every pass does not add a line to every pass.
void note_dropped(ForwardState& state, std::uint64_t dropped) {
  state.dropped += dropped;
  if (state.dropped == 0) return;
  const auto now = log::LimitClock::now();
  if (state.dropped_reported && now - *state.dropped_reported < kReportPeriod) return;
  LOG_WARN_F(kForwardingTarget,
             log::fields(log::display("dropped", state.dropped), log::display("cursor", state.cursor)),
             "audit entries dropped unread before forwarding");
  state.dropped = 0;
  state.dropped_reported = now;
}

// One pass over the entries after the cursor. It stops at the first entry a
// target refused, so that entry heads the next pass. True when it read and
// got through a full batch: more entries may be waiting.
Task<bool> forward_pass(const ForwardingConfig& config, ForwardState& state) {
  const std::vector<core::AuditEntry> batch =
      co_await config.audit_log->query_audit_events(state.cursor, FORWARD_BATCH_LIMIT);
  note_dropped(state, batch.empty() || batch.front().seq <= state.cursor ? 0 : batch.front().seq - state.cursor - 1);
  for (const core::AuditEntry& entry : batch) {
    if (core::audit_severity_code(entry.severity) < core::audit_severity_code(config.min_severity)) {
      state.cursor = entry.seq;
      continue;
    }
    if (!co_await deliver(config, state, entry)) co_return false;
    state.cursor = entry.seq;
  }
  co_return batch.size() == FORWARD_BATCH_LIMIT;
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
  // A new loop starts new runs of failures.
  kQuorrel.failures->release();
  kDunmarrow.failures->release();
  ForwardState state;
  state.cursor = cursor;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    // The pause starts when a pass ends, so a slow pass delays the next one
    // instead of being followed by passes that catch up.
    timer.expires_after(pause_of(config.interval));
    co_await timer.async_wait(asio::use_awaitable);
    // The interval paces idle passes, not throughput: after a full batch the
    // next is read at once, before the ring overwrites it. A refused entry
    // ends the run, so a failing target still waits a full interval.
    // A pass that fails (out of memory, above all) is logged and skipped:
    // forwarding never ends before the server does.
    while ((co_await rt::survive(kForwardingTarget, "audit forwarding pass", forward_pass(config, state)))
               .value_or(false)) {
      co_await asio::post(executor, asio::use_awaitable);
      co_await end_if_cancelled();
    }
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
