#include "server/ipc/dispatch/baseline.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corvelin.hpp"
#include "core/json_fields.hpp"
#include "core/records.hpp"
#include "core/threats/behavioral.hpp"

namespace corvelin::ipc {
namespace {

using core::BaselineDimension;
using core::BehavioralProfiler;
using core::ScreeningVerdict;
using json::Json;

// Always says 10, whatever minimum is configured: the text is part of the
// method's answer, not a report of the setting.
constexpr std::string_view kNotEstablished = "baseline not yet established (< 10 observations)";

// The params as one observation, or the -32602 message.
std::expected<core::Observation, std::string> observation_param(const std::optional<Json>& params,
                                                               const json::RepeatedKeys& repeated) {
  if (!params) return std::unexpected(std::string("params required"));
  auto observation = core::observation_from_json(*params, repeated);
  if (!observation) return std::unexpected(fmt::format("invalid observation: {}", observation.error().display()));
  return std::move(*observation);
}

// What an observation's handler keeps of its params while it waits on the core.
struct KeptObservation {
  core::Observation observation;
};
std::size_t memory_held(const KeptObservation& kept) {
  return corvelin::memory_held(kept.observation.ports_accessed);
}

// "reseed" when it is a boolean; anything else, params absent included, reseeds.
bool reseed_param(const std::optional<Json>& params) {
  if (!params || !params->is_object()) return true;
  const auto reseed = params->find("reseed");
  if (reseed == params->end() || !reseed->is_boolean()) return true;
  return reseed->get<bool>();
}

Json baseline_summary(const BehavioralProfiler& profiler) {
  Json result = Json::object();
  if (!profiler.established()) {
    result["established"] = false;
    result["message"] = kNotEstablished;
    return result;
  }
  result["observation_count"] = static_cast<std::uint64_t>(profiler.window().size());
  core::json_field_f64(result, "threshold", profiler.sigma_threshold());
  core::json_field_baseline(result, "connection_rate", profiler.stats(BaselineDimension::ConnectionRate));
  core::json_field_baseline(result, "traffic_volume", profiler.stats(BaselineDimension::TrafficVolume));
  core::json_field_baseline(result, "port_diversity", profiler.stats(BaselineDimension::PortDiversity));
  // The HTTP keys appear only once some entry carries HTTP data.
  if (auto rate = profiler.stats(BaselineDimension::HttpRequestRate)) {
    core::json_field_baseline(result, "http_request_rate", rate);
    core::json_field_baseline(result, "http_path_diversity", profiler.stats(BaselineDimension::HttpPathDiversity));
    core::json_field_baseline(result, "http_error_rate_4xx", profiler.stats(BaselineDimension::HttpErrorRate4xx));
  }
  return result;
}

// params.source when it is a string, the empty string included.
Json::string_t* source_param(std::optional<Json>& params) {
  if (!params || !params->is_object()) return nullptr;
  const auto source = params->find("source");
  if (source == params->end() || !source->is_string()) return nullptr;
  return &source->get_ref<Json::string_t&>();
}

// A missing or unreadable "http" only means there is nothing to screen.
std::optional<core::HttpObservation> http_param(const Json& params, const json::RepeatedKeys& repeated) {
  const auto http = params.find("http");
  if (http == params.end()) return std::nullopt;
  auto read = core::http_observation_from_json(*http, repeated);
  if (!read) return std::nullopt;
  return *read;
}

// The screening's answer; "anomalies" is written for a warn only.
Json advisory_result(const core::SourceScreening& screening, std::string source) {
  Json result = Json::object();
  core::json_field_verdict(result, screening.verdict);
  core::json_field_string(result, "reason", screening.reason);
  result["source"] = std::move(source);
  core::json_field_string_list(result, "threat_ids", screening.threat_ids);
  if (screening.verdict == ScreeningVerdict::Warn) core::json_field_anomalies(result, screening.anomalies);
  return result;
}

}  // namespace

Task<JsonRpcResponse> handle_baseline_observe(MethodCall call) {
  auto read = observation_param(call.params, call.params_repeats);
  if (!read) co_return call.error(-32602, read.error());
  auto kept = call.keep(KeptObservation{std::move(*read)});
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& core = *running;
    co_await core->observe_baseline(std::move(kept->observation));
  }
  Json result = Json::object({{"status", "ok"}});
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_baseline_query(MethodCall call) {
  auto core = co_await call.core->read();
  auto profiler = co_await core->detector().profiler().read();
  Json result = baseline_summary(*profiler);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_baseline_anomaly(MethodCall call) {
  auto read = observation_param(call.params, call.params_repeats);
  if (!read) co_return call.error(-32602, read.error());
  const auto kept = call.keep(KeptObservation{std::move(*read)});

  std::vector<core::BehaviorDeviation> deviations;
  {
    auto core = co_await call.core->read();
    auto profiler = co_await core->detector().profiler().read();
    deviations = core::check_behavioral_deviation(*profiler, kept->observation);
  }
  Json result = Json::object();
  result["anomaly_count"] = static_cast<std::uint64_t>(deviations.size());
  core::json_field_anomalies(result, deviations);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_baseline_reset(MethodCall call) {
  const bool reseed = reseed_param(call.params);
  call.params_read();
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    const CoreReader& core = *running;
    co_await core->reset_baseline(reseed);
  }
  Json result = Json::object();
  result["reseeded"] = reseed;
  result["status"] = "reset";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_security_advisory(MethodCall call) {
  Json::string_t* source = source_param(call.params);
  if (source == nullptr) co_return call.error(-32602, "missing required field: source");
  const std::optional<core::HttpObservation> http = http_param(*call.params, call.params_repeats);
  std::string source_text = std::move(*source);
  call.params_read();

  core::SourceScreening screening;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return server_stopping(std::move(call.id));
    screening = co_await (*running)->screen_source(source_text, http);
  }
  co_return call.success(advisory_result(screening, std::move(source_text)));
}

}  // namespace corvelin::ipc
