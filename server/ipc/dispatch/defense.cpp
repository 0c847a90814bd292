#include "server/ipc/dispatch/defense.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_error.hpp"
#include "core/defense/quarantine_file.hpp"
#include "core/json_fields.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::string_view kParamsRequired = "params required";
constexpr std::string_view kSourceRequired = "source (string) required";
const std::string kSourceTooLong = json::too_long("source", core::kMaxQuarantineSourceBytes).display();

// The threat of security.respond and response.evaluate (an object or the
// array of its eight members), or the finished -32602 reply. The reader
// refuses what is past a kept maximum (the id, the source that may become a
// quarantine key, the description that may become its reason).
std::expected<core::Threat, JsonRpcResponse> threat_from_params(MethodCall& call) {
  if (!call.params) return std::unexpected(call.error(-32602, kParamsRequired));
  auto threat = core::threat_from_json(*call.params, call.params_repeats);
  if (!threat) {
    return std::unexpected(call.error(-32602, fmt::format("invalid threat: {}", threat.error().display())));
  }
  return std::move(*threat);
}

// params.source when params is an object whose "source" is a non-empty
// string of at most kMaxQuarantineSourceBytes; it points into the call's
// params, so it is copied before they go. Otherwise the -32602 reply.
std::expected<const std::string*, JsonRpcResponse> source_from_params(MethodCall& call) {
  if (!call.params) return std::unexpected(call.error(-32602, kParamsRequired));
  const Json& params = *call.params;
  if (params.is_object()) {
    const auto source = params.find("source");
    if (source != params.end() && source->is_string() && !source->get_ref<const Json::string_t&>().empty()) {
      const std::string& text = source->get_ref<const Json::string_t&>();
      if (text.size() > core::kMaxQuarantineSourceBytes) return std::unexpected(call.error(-32602, kSourceTooLong));
      return &text;
    }
  }
  return std::unexpected(call.error(-32602, kSourceRequired));
}

// The member when it is a string (the empty string included), else the
// fallback; a string past `max_bytes` is the -32602 reply, refused before
// it is copied: the quarantine record and its audit entry keep it.
std::expected<std::string, JsonRpcResponse> kept_member_or(MethodCall& call, std::string_view key,
                                                           std::string_view fallback, std::size_t max_bytes) {
  const auto member = call.params->find(key);
  if (member == call.params->end() || !member->is_string()) return std::string(fallback);
  const std::string& text = member->get_ref<const Json::string_t&>();
  if (text.size() > max_bytes) return std::unexpected(call.error(-32602, json::too_long(key, max_bytes).display()));
  return text;
}

// What a threat's handler keeps of its params while it waits on the core.
struct KeptThreat {
  core::Threat threat;
};
std::size_t memory_held(const KeptThreat& kept) {
  const core::Threat& t = kept.threat;
  return corvelin::memory_held(t.id) + corvelin::memory_held(t.source) + corvelin::memory_held(t.target) +
         corvelin::memory_held(t.description);
}

// What a quarantine keeps of its params while it waits on the core.
struct QuarantineOrder {
  std::string target;
  std::string reason;
  std::string threat_id;
};
std::size_t memory_held(const QuarantineOrder& order) {
  return corvelin::memory_held(order.target) + corvelin::memory_held(order.reason) +
         corvelin::memory_held(order.threat_id);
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

}  // namespace

Task<JsonRpcResponse> handle_security_respond(MethodCall call) {
  auto read = threat_from_params(call);
  if (!read) co_return std::move(read.error());
  const auto kept = call.keep(KeptThreat{std::move(*read)});
  std::expected<core::DefenseAction, core::CoreError> action = core::DefenseAction::MonitorAndAlert;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    action = co_await locked->respond(kept->threat);
  }
  if (!action) co_return call.error(-32603, action.error().display());
  Json result = Json::object();
  result["action"] = action_name(*action);
  result["status"] = "ok";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_response_evaluate(MethodCall call) {
  auto read = threat_from_params(call);
  if (!read) co_return std::move(read.error());
  const auto kept = call.keep(KeptThreat{std::move(*read)});
  core::DefenseDecision decision;
  {
    auto locked = co_await call.core->read();
    decision = locked->evaluate_response(kept->threat);
  }
  Json result = Json::object();
  result["action_type"] = action_name(decision.action_type);
  result["reason"] = std::move(decision.reason);
  result["requires_approval"] = decision.requires_approval;
  result["target"] = std::move(decision.target);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_threat_report(MethodCall call) {
  std::expected<core::ThreatReport, core::CoreError> report;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    report = co_await locked->threat_report();
  }
  if (!report) {
    co_return call.error(-32000, fmt::format("threat detection failed: {}", report.error().display()));
  }
  auto metrics = core::security_metrics_to_json(report->metrics);
  if (!metrics) co_return call.error(-32603, metrics.error().display());
  Json entries = Json::array();
  for (const auto& threat : report->threats) entries.push_back(report_entry(threat));
  Json result = Json::object();
  result["threat_count"] = static_cast<std::uint64_t>(report->threats.size());
  result["threats"] = std::move(entries);
  result["metrics"] = std::move(*metrics);
  result["defense"] = core::defense_status_to_json(report->defense);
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

// When the quarantine file could not be written the source is refused from
// memory all the same, and the caller is told that the change would not
// survive a restart (-32603).
Task<JsonRpcResponse> handle_defense_quarantine(MethodCall call) {
  const auto source = source_from_params(call);
  if (!source) co_return std::move(source.error());
  auto reason = kept_member_or(call, "reason", "manual quarantine", core::kMaxReasonBytes);
  if (!reason) co_return std::move(reason.error());
  auto threat_id = kept_member_or(call, "threat_id", "manual", core::kMaxIdBytes);
  if (!threat_id) co_return std::move(threat_id.error());
  auto order = call.keep(QuarantineOrder{**source, std::move(*reason), std::move(*threat_id)});
  std::expected<void, core::CoreError> persisted;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    persisted = co_await locked->quarantine_source(order->target, order->reason, std::move(order->threat_id));
  }
  if (!persisted) co_return call.error(-32603, persisted.error().display());
  Json result = Json::object();
  result["source"] = order->target;
  result["status"] = "quarantined";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_defense_release(MethodCall call) {
  const auto source = source_from_params(call);
  if (!source) co_return std::move(source.error());
  const std::string target = **source;
  call.params_read();
  std::expected<bool, core::CoreError> released = false;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& locked = *running;
    released = co_await locked->release_source(target);
  }
  if (!released) co_return call.error(-32603, released.error().display());
  Json result = Json::object();
  result["released"] = *released;
  result["source"] = target;
  co_return call.success(std::move(result));
}

}  // namespace corvelin::ipc
