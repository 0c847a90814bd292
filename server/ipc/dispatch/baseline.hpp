#pragma once
// The behavioural baseline methods (baseline.observe, baseline.query,
// baseline.anomaly, baseline.reset) and source screening (security.advisory).
// Params are checked before any lock; the core's lock is always taken before
// the baseline's own.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_read.hpp"
#include "core/records.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// The observation of baseline.observe and baseline.anomaly: "params
// required" or "invalid observation: <fault>".
struct KeptObservation {
  core::Observation observation;
};
std::size_t memory_held(const KeptObservation& kept);
std::expected<KeptObservation, std::string> read_observation(std::optional<json::Json>& params,
                                                             const json::RepeatedKeys& repeated);

// baseline.reset's "reseed": a boolean, anything else (params absent
// included) reseeds; no params are refused.
struct ResetOrder {
  bool reseed = true;
};
inline std::size_t memory_held(const ResetOrder&) { return 0; }
std::expected<ResetOrder, std::string> read_reset_order(std::optional<json::Json>& params,
                                                        const json::RepeatedKeys& repeated);

// security.advisory's source (a string, the empty one included, of at most
// kMaxQuarantineSourceBytes) and its HTTP sample, when "http" reads as one
// (anything else there only means there is nothing to screen).
struct AdvisoryOrder {
  std::string source;
  std::optional<core::HttpObservation> http;
};
std::size_t memory_held(const AdvisoryOrder& order);
std::expected<AdvisoryOrder, std::string> read_advisory_order(std::optional<json::Json>& params,
                                                              const json::RepeatedKeys& repeated);

// One handler per method, named for it.
Task<JsonRpcResponse> handle_baseline_observe(MethodCall call, Charged<KeptObservation> kept);
Task<JsonRpcResponse> handle_baseline_query(MethodCall call);
Task<JsonRpcResponse> handle_baseline_anomaly(MethodCall call, Charged<KeptObservation> kept);
Task<JsonRpcResponse> handle_baseline_reset(MethodCall call, Charged<ResetOrder> order);
Task<JsonRpcResponse> handle_security_advisory(MethodCall call, Charged<AdvisoryOrder> order);

}  // namespace corvelin::ipc
