/*
 * Turns params into owned orders for the behavioural baseline methods and security.advisory, then
 * runs each against the shared core. The read_* functions validate before any lock is taken, and
 * memory_held reports what each order keeps; handlers receive the orders wrapped in Charged.
 * Observe, reset and advisory go through read_running and answer through call.stopping() when it
 * yields nothing, while query and anomaly take the core's read lock and then the profiler's.
 * Replies are built after the locks are released, except the query summary, which is built while
 * both are held.
 */
#include "server/ipc/dispatch/baseline.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_error.hpp"
#include "core/corvelin.hpp"
#include "core/json_fields.hpp"
#include "core/kept_limits.hpp"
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
// Used both when source is missing and when it is not a string.
constexpr std::string_view kSourceMissing = "missing required field: source";

// An unestablished baseline reports only established false and the message; an established one
// writes no "established" key at all.
Json baseline_summary(const BehavioralProfiler& profiler) {
  Json result = Json::object();
  if (!profiler.established()) {
    result["established"] = false;
    result["message"] = kNotEstablished;
    return result;
  }
  // The count is the profiler's current window size, not a lifetime total.
  result["observation_count"] = static_cast<std::uint64_t>(profiler.window().size());
  core::json_field_f64(result, "threshold", profiler.sigma_threshold());
  core::json_field_baseline(result, "connection_rate", profiler.stats(BaselineDimension::ConnectionRate));
  core::json_field_baseline(result, "traffic_volume", profiler.stats(BaselineDimension::TrafficVolume));
  core::json_field_baseline(result, "port_diversity", profiler.stats(BaselineDimension::PortDiversity));
  // The HTTP keys appear only once some entry carries HTTP data.
  if (auto rate = profiler.stats(BaselineDimension::HttpRequestRate)) {
    // The rate's presence decides all three HTTP keys together.
    core::json_field_baseline(result, "http_request_rate", rate);
    core::json_field_baseline(result, "http_path_diversity", profiler.stats(BaselineDimension::HttpPathDiversity));
    core::json_field_baseline(result, "http_error_rate_4xx", profiler.stats(BaselineDimension::HttpErrorRate4xx));
  }
  return result;
}

// A missing or unreadable "http" only means there is nothing to screen.
std::optional<core::HttpObservation> http_param(const Json& params, const json::RepeatedKeys& repeated) {
  // Any failure to read "http" becomes nothing; the caller gets no error for it.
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
  // A non-warn verdict carries no "anomalies" key, not even an empty one.
  if (screening.verdict == ScreeningVerdict::Warn) core::json_field_anomalies(result, screening.anomalies);
  return result;
}

}  // namespace

std::size_t memory_held(const KeptObservation& kept) {
  // Only the accessed-ports list is counted toward what the observation holds.
  return corvelin::memory_held(kept.observation.ports_accessed);
}

std::expected<KeptObservation, std::string> read_observation(std::optional<Json>& params,
                                                             const json::RepeatedKeys& repeated) {
  // Absent params are refused outright; a malformed observation reports the reader's own fault
  // text after "invalid observation: ".
  if (!params) return std::unexpected(std::string("params required"));
  auto observation = core::observation_from_json(*params, repeated);
  if (!observation) return std::unexpected(fmt::format("invalid observation: {}", observation.error().display()));
  return KeptObservation{std::move(*observation)};
}

std::expected<ResetOrder, std::string> read_reset_order(std::optional<Json>& params, const json::RepeatedKeys&) {
  ResetOrder order;
  // Absent or non-object params keep the default, so they reseed; a non-boolean reseed such as
  // {"reseed":"no"} is ignored and also reseeds.
  if (!params || !params->is_object()) return order;
  const auto reseed = params->find("reseed");
  if (reseed != params->end() && reseed->is_boolean()) order.reseed = reseed->get<bool>();
  return order;
}

std::size_t memory_held(const AdvisoryOrder& order) { return corvelin::memory_held(order.source); }

// The source is refused past its maximum before it is kept: the screening
// and its reply hold it while the call waits.
std::expected<AdvisoryOrder, std::string> read_advisory_order(std::optional<Json>& params,
                                                              const json::RepeatedKeys& repeated) {
  if (!params || !params->is_object()) return std::unexpected(std::string(kSourceMissing));
  const auto source = params->find("source");
  if (source == params->end() || !source->is_string()) return std::unexpected(std::string(kSourceMissing));
  // A non-const reference lets the source text be moved out of params rather than copied.
  auto& text = source->get_ref<Json::string_t&>();
  // Checked before the move, so an over-long source is never kept.
  if (text.size() > core::kMaxQuarantineSourceBytes) {
    return std::unexpected(json::too_long("source", core::kMaxQuarantineSourceBytes).display());
  }
  // The HTTP sample is read after the source is accepted; a bad sample leaves the order valid with
  // no sample.
  return AdvisoryOrder{std::move(text), http_param(*params, repeated)};
}

Task<JsonRpcResponse> handle_baseline_observe(MethodCall call, Charged<KeptObservation> kept) {
  {
    // The scope ends the core read before the reply is built.
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& core = *running;
    // The observation is moved out of the charged order into the core.
    co_await core->observe_baseline(std::move(kept->observation));
  }
  co_return call.success(result_object("status", "ok"));
}

Task<JsonRpcResponse> handle_baseline_query(MethodCall call) {
  // Core lock first, profiler lock second, the order the header requires; both stay held while the
  // summary is built.
  auto core = co_await call.core->read();
  auto profiler = co_await core->detector().profiler().read();
  Json result = baseline_summary(*profiler);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_baseline_anomaly(MethodCall call, Charged<KeptObservation> kept) {
  std::vector<core::BehaviorDeviation> deviations;
  {
    auto core = co_await call.core->read();
    auto profiler = co_await core->detector().profiler().read();
    // Deviations are computed under both locks, and the reply is built after they are released.
    deviations = core::check_behavioral_deviation(*profiler, kept->observation);
  }
  Json result = Json::object();
  result["anomaly_count"] = static_cast<std::uint64_t>(deviations.size());
  core::json_field_anomalies(result, deviations);
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_baseline_reset(MethodCall call, Charged<ResetOrder> order) {
  // The flag is read before the lock so the reply can report it afterwards.
  const bool reseed = order->reseed;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& core = *running;
    co_await core->reset_baseline(reseed);
  }
  Json result = Json::object();
  result["reseeded"] = reseed;
  result["status"] = "reset";
  co_return call.success(std::move(result));
}

Task<JsonRpcResponse> handle_security_advisory(MethodCall call, Charged<AdvisoryOrder> order) {
  core::SourceScreening screening;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    // The source is used for the screening first and moved into the reply only after the core read
    // has ended.
    screening = co_await (*running)->screen_source(order->source, order->http);
  }
  co_return call.success(advisory_result(screening, std::move(order->source)));
}

}  // namespace corvelin::ipc
