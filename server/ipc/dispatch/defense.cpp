#include "server/ipc/dispatch/defense.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_error.hpp"
#include "core/json_fields.hpp"
#include "core/kept_limits.hpp"
#include "server/ipc/dispatch/defense_reply.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::string_view kParamsRequired = "params required";
constexpr std::string_view kSourceRequired = "source (string) required";

// params.source when params is an object whose "source" is a non-empty
// string of at most kMaxQuarantineSourceBytes, moved out of them; otherwise
// the -32602 message.
std::expected<std::string, std::string> take_source(std::optional<Json>& params) {
  if (!params) return std::unexpected(std::string(kParamsRequired));
  if (params->is_object()) {
    const auto source = params->find("source");
    if (source != params->end() && source->is_string() && !source->get_ref<const Json::string_t&>().empty()) {
      auto& text = source->get_ref<Json::string_t&>();
      if (text.size() > core::kMaxQuarantineSourceBytes) {
        return std::unexpected(json::too_long("source", core::kMaxQuarantineSourceBytes).display());
      }
      return std::move(text);
    }
  }
  return std::unexpected(std::string(kSourceRequired));
}

// The member when it is a string (the empty string included), moved out of
// params, else the fallback; a string past `max_bytes` is refused before it
// is kept: the quarantine record and its audit entry keep it.
std::expected<std::string, std::string> take_kept_member_or(Json& params, std::string_view key,
                                                            std::string_view fallback, std::size_t max_bytes) {
  const auto member = params.find(key);
  if (member == params.end() || !member->is_string()) return std::string(fallback);
  auto& text = member->get_ref<Json::string_t&>();
  if (text.size() > max_bytes) return std::unexpected(json::too_long(key, max_bytes).display());
  return std::move(text);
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

std::size_t memory_held(const KeptThreat& kept) {
  const core::Threat& t = kept.threat;
  return corvelin::memory_held(t.id) + corvelin::memory_held(t.source) + corvelin::memory_held(t.target) +
         corvelin::memory_held(t.description);
}

// The reader refuses what is past a kept maximum (the id, the source that
// may become a quarantine key, the description that may become its reason).
std::expected<KeptThreat, std::string> read_threat(std::optional<Json>& params, const json::RepeatedKeys& repeated) {
  if (!params) return std::unexpected(std::string(kParamsRequired));
  auto threat = core::threat_from_json(*params, repeated);
  if (!threat) return std::unexpected(fmt::format("invalid threat: {}", threat.error().display()));
  return KeptThreat{std::move(*threat)};
}

std::size_t memory_held(const QuarantineOrder& order) {
  return corvelin::memory_held(order.target) + corvelin::memory_held(order.reason) +
         corvelin::memory_held(order.threat_id);
}

// The source is looked at first, then the reason and the threat id.
std::expected<QuarantineOrder, std::string> read_quarantine_order(std::optional<Json>& params,
                                                                  const json::RepeatedKeys&) {
  auto source = take_source(params);
  if (!source) return std::unexpected(std::move(source.error()));
  auto reason = take_kept_member_or(*params, "reason", "manual quarantine", core::kMaxReasonBytes);
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto threat_id = take_kept_member_or(*params, "threat_id", "manual", core::kMaxIdBytes);
  if (!threat_id) return std::unexpected(std::move(threat_id.error()));
  return QuarantineOrder{std::move(*source), std::move(*reason), std::move(*threat_id)};
}

std::size_t memory_held(const ReleaseOrder& order) { return corvelin::memory_held(order.target); }

std::expected<ReleaseOrder, std::string> read_release_order(std::optional<Json>& params, const json::RepeatedKeys&) {
  auto source = take_source(params);
  if (!source) return std::unexpected(std::move(source.error()));
  return ReleaseOrder{std::move(*source)};
}

Task<JsonRpcResponse> handle_security_respond(MethodCall call, Charged<KeptThreat> kept) {
  std::expected<core::DefenseAction, core::CoreError> action = core::DefenseAction::MonitorAndAlert;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& locked = *running;
    action = co_await locked->respond(kept->threat);
  }
  if (!action) co_return call.error(-32603, action.error().display());
  Json result = Json::object();
  result["action"] = action_name(*action);
  result["status"] = "ok";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_response_evaluate(MethodCall call, Charged<KeptThreat> kept) {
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

// The defense state is written from the map's records as the reply is,
// never held as a value of its own.
Task<JsonRpcResponse> handle_threat_report(MethodCall call) {
  std::expected<core::ThreatReport, core::CoreError> report;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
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
  co_return call.success(threat_report_text(std::move(entries), std::move(*metrics), std::move(report->defense)));
}

Task<JsonRpcResponse> handle_defense_status(MethodCall call) {
  core::DefenseStatus status;
  {
    auto locked = co_await call.core->read();
    status = locked->defense_status();
  }
  co_return call.success(defense_status_text(std::move(status)));
}

// When the quarantine file could not be written the source is refused from
// memory all the same, and the caller is told that the change would not
// survive a restart (-32603).
Task<JsonRpcResponse> handle_defense_quarantine(MethodCall call, Charged<QuarantineOrder> order) {
  std::expected<void, core::CoreError> persisted;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& locked = *running;
    persisted = co_await locked->quarantine_source(order->target, order->reason, std::move(order->threat_id));
  }
  if (!persisted) co_return call.error(-32603, persisted.error().display());
  Json result = Json::object();
  result["source"] = std::move(order->target);
  result["status"] = "quarantined";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_defense_release(MethodCall call, Charged<ReleaseOrder> order) {
  std::expected<bool, core::CoreError> released = false;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& locked = *running;
    released = co_await locked->release_source(order->target);
  }
  if (!released) co_return call.error(-32603, released.error().display());
  Json result = Json::object();
  result["released"] = *released;
  result["source"] = std::move(order->target);
  co_return call.success(std::move(result));
}

}  // namespace corvelin::ipc
