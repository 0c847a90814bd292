/*
 * Answers the defense methods. Handlers that take a threat or a source read and bound it from the
 * call's params before taking any lock, so bad input gets -32602 without touching the core.
 * Respond, quarantine and release check that the core still runs, act through the defense engine,
 * and append a DefenseEngine audit entry under the same read lock; response.evaluate and
 * defense.status read without that check. Threat.report builds its whole result under the lock;
 * the others build theirs after leaving it.
 */
#include "server/ipc/dispatch_defense.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/defense/quarantine_file.hpp"
#include "core/json_fields.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// Fixed -32602 texts; the too-long one is formatted once with the bound.
constexpr std::string_view kParamsRequired = "params required";
constexpr std::string_view kSourceRequired = "source (string) required";
const std::string kSourceTooLong =
    fmt::format("source is longer than {} bytes", core::kMaxQuarantineSourceBytes);

// The threat of security.respond and response.evaluate (an object or the
// array of its eight members), or the finished -32602 reply.
std::expected<core::Threat, JsonRpcResponse> threat_from_params(MethodCall& call) {
  // Absent params are refused before the reader runs; the repeated-key record goes to the reader
  // with them.
  if (!call.params) return std::unexpected(call.error(-32602, kParamsRequired));
  auto threat = core::threat_from_json(*call.params, call.params_repeats);
  if (!threat) {
    // The reader's fault is prefixed, giving "invalid threat: <fault>".
    return std::unexpected(call.error(-32602, fmt::format("invalid threat: {}", threat.error().display())));
  }
  return std::move(*threat);
}

// A threat that security.respond may act on: its source may become a
// quarantine key, which is bounded like a source quarantined by hand.
std::expected<core::Threat, JsonRpcResponse> respondable_threat(MethodCall& call) {
  auto threat = threat_from_params(call);
  // Checked only when the threat was read; a read failure passes through unchanged. The bound
  // matches the one defense.quarantine applies, so any source respond might quarantine could also
  // be quarantined by hand.
  if (threat && threat->source.size() > core::kMaxQuarantineSourceBytes) {
    return std::unexpected(call.error(-32602, "invalid threat: " + kSourceTooLong));
  }
  return threat;
}

// params.source when params is an object whose "source" is a non-empty
// string of at most kMaxQuarantineSourceBytes; it points into the call's
// params. Otherwise the -32602 reply.
std::expected<const std::string*, JsonRpcResponse> source_from_params(MethodCall& call) {
  if (!call.params) return std::unexpected(call.error(-32602, kParamsRequired));
  const Json& params = *call.params;
  // A non-object, a missing or non-string source and an empty string all fall through to the one
  // "source (string) required" message; only an over-long string gets its own.
  if (params.is_object()) {
    const auto source = params.find("source");
    if (source != params.end() && source->is_string() && !source->get_ref<const Json::string_t&>().empty()) {
      const std::string& text = source->get_ref<const Json::string_t&>();
      if (text.size() > core::kMaxQuarantineSourceBytes) return std::unexpected(call.error(-32602, kSourceTooLong));
      // The pointer aims into the call's params, so the call must outlive its use.
      return &text;
    }
  }
  return std::unexpected(call.error(-32602, kSourceRequired));
}

// The member when it is a string (the empty string included), else the fallback.
std::string string_member_or(const Json& params, std::string_view key, std::string_view fallback) {
  const auto member = params.find(key);
  // A non-string member, such as a number or null, quietly takes the fallback instead of being
  // refused as a bad source would be.
  if (member != params.end() && member->is_string()) return member->get<std::string>();
  return std::string(fallback);
}

Json action_name(core::DefenseAction action) { return std::string(core::fmt_defense_action(action)); }

// One threat as threat.report lists it: its kind in debug form, its
// severity by name and a non-finite confidence as null.
Json report_entry(const core::Threat& threat) {
  Json entry = Json::object();
  entry["id"] = threat.id;
  entry["type"] = core::debug_threat_type(threat.threat_type);
  entry["severity"] = std::string(core::fmt_threat_severity(threat.severity));
  entry["source"] = threat.source;
  entry["description"] = threat.description;
  entry["confidence"] = core::f64_json(threat.confidence);
  return entry;
}

// Every defense audit entry is filed under DefenseEngine; the caller picks the severity.
Task<void> audit_defense_event(const core::Corvelin& core, core::AuditEvent event, core::AuditSeverity severity) {
  co_await core.audit_log()->record_audit_event(std::move(event), severity, core::AuditCategory::DefenseEngine);
}

}  // namespace

Task<JsonRpcResponse> handle_security_respond(MethodCall call) {
  auto threat = respondable_threat(call);
  if (!threat) co_return std::move(threat.error());
  // A placeholder, read only after respond has replaced it.
  std::expected<core::DefenseAction, core::CoreError> action = core::DefenseAction::MonitorAndAlert;
  {
    auto running = co_await read_running(call.core);
    // The stopping reply is built from the bare id rather than through call.error.
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    action = locked->defense().respond(*threat);
    if (action) {
      // Counted before the audit append: the metrics may show the response first.
      core::count_defense_action(locked->metrics(), *action);
      // The entry names the threat and the action's display name.
      core::AuditEvent event =
          core::audit_events::DefenseAction(threat->id, std::string(core::fmt_defense_action(*action)));
      co_await audit_defense_event(*locked, std::move(event), core::AuditSeverity::Warn);
    }
  }
  // An engine failure is answered only after the lock scope has closed, and no audit entry was
  // made for it.
  if (!action) co_return call.error(-32603, action.error().display());
  Json result = Json::object();
  result["action"] = action_name(*action);
  result["status"] = "ok";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_response_evaluate(MethodCall call) {
  auto threat = threat_from_params(call);
  if (!threat) co_return std::move(threat.error());
  core::DefenseDecision decision;
  {
    auto locked = co_await call.core->read();
    const core::DefenseEngine& engine = locked->defense();
    // With the engine disabled the answer is advisory: whatever action a default decision holds,
    // the threat's source as target, and approval required.
    if (engine.enabled()) {
      decision = engine.decide_defense_action(*threat);
    } else {
      decision.target = threat->source;
      decision.reason = "defense engine disabled — advisory only";
      decision.requires_approval = true;
    }
  }
  Json result = Json::object();
  result["action_type"] = action_name(decision.action_type);
  result["reason"] = std::move(decision.reason);
  result["requires_approval"] = decision.requires_approval;
  result["target"] = std::move(decision.target);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_threat_report(MethodCall call) {
  Json result = Json::object();
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    auto threats = co_await locked->detect();
    if (!threats) {
      // Detection failure answers -32000 with the fault text, not the -32603 other handlers use.
      co_return call.error(-32000,
                                       fmt::format("threat detection failed: {}", threats.error().display()));
    }
    // Read after the pass, so "detected" already counts it.
    auto metrics = core::security_metrics_to_json(locked->metrics().snapshot());
    if (!metrics) co_return call.error(-32603, metrics.error().display());
    Json entries = Json::array();
    // Each threat becomes one report entry, so threat_count equals the length of threats.
    for (const auto& threat : *threats) entries.push_back(report_entry(threat));
    result["threat_count"] = static_cast<std::uint64_t>(threats->size());
    result["threats"] = std::move(entries);
    result["metrics"] = std::move(*metrics);
    // Read under the same lock as the counters, so both show one moment.
    result["defense"] = locked->defense_status_json();
  }
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_defense_status(MethodCall call) {
  Json status;
  {
    auto locked = co_await call.core->read();
    status = locked->defense_status_json();
  }
  co_return call.success(std::move(status));
}

// Answers "quarantined" also when the quarantine file could not be written:
// the source is refused from memory at once, and the engine has logged the
// failed write.
Task<JsonRpcResponse> handle_defense_quarantine(MethodCall call) {
  const auto source = source_from_params(call);
  if (!source) co_return std::move(source.error());
  const std::string& target = **source;
  // Reason and threat_id take their defaults only when absent or not strings; an empty string is
  // kept as given.
  const std::string reason = string_member_or(*call.params, "reason", "manual quarantine");
  std::string threat_id = string_member_or(*call.params, "threat_id", "manual");
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    // The audit entry is recorded only after the engine has taken the source, and within the same
    // lock.
    locked->defense().quarantine_manual(target, reason, threat_id);
    core::AuditEvent event =
        core::audit_events::DefenseAction(std::move(threat_id), fmt::format("Quarantine({})", target));
    co_await audit_defense_event(*locked, std::move(event), core::AuditSeverity::Warn);
  }
  Json result = Json::object();
  result["source"] = target;
  result["status"] = "quarantined";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_defense_release(MethodCall call) {
  const auto source = source_from_params(call);
  if (!source) co_return std::move(source.error());
  const std::string& target = **source;
  bool released = false;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    // Only a true return is audited, at Info; false answers released false with no entry.
    released = locked->defense().release(target);
    if (released) {
      // The event's threat id is the fixed word release.
      core::AuditEvent event = core::audit_events::DefenseAction("release", fmt::format("Release({})", target));
      co_await audit_defense_event(*locked, std::move(event), core::AuditSeverity::Info);
    }
  }
  Json result = Json::object();
  result["released"] = released;
  result["source"] = target;
  co_return call.success(std::move(result));
}

}  // namespace corvelin::ipc
