#pragma once
// The defense methods: security.respond and response.evaluate act on (or only
// judge) a threat the caller supplies, threat.report runs a detection pass and
// reports it with the counters and the defense state, and defense.status,
// defense.quarantine and defense.release read and change the quarantine map.
// What a handler keeps of its params while it waits is read first, each kept
// text refused past its maximum before it is copied or kept.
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

// The threat of security.respond and response.evaluate.
struct KeptThreat {
  core::Threat threat;
};
std::size_t memory_held(const KeptThreat& kept);
// An object or the array of its eight members; "params required" or
// "invalid threat: <fault>".
std::expected<KeptThreat, std::string> read_threat(std::optional<json::Json>& params,
                                                    const json::RepeatedKeys& repeated);

// What defense.quarantine keeps: the source, the reason ("manual
// quarantine" unless a string is given) and the threat id ("manual" alike).
struct QuarantineOrder {
  std::string target;
  std::string reason;
  std::string threat_id;
};
std::size_t memory_held(const QuarantineOrder& order);
std::expected<QuarantineOrder, std::string> read_quarantine_order(std::optional<json::Json>& params,
                                                                  const json::RepeatedKeys& repeated);

// What defense.release keeps: the source.
struct ReleaseOrder {
  std::string target;
};
std::size_t memory_held(const ReleaseOrder& order);
std::expected<ReleaseOrder, std::string> read_release_order(std::optional<json::Json>& params,
                                                            const json::RepeatedKeys& repeated);

// One handler per method, named for it.
Task<JsonRpcResponse> handle_security_respond(MethodCall call, Charged<KeptThreat> kept);
Task<JsonRpcResponse> handle_response_evaluate(MethodCall call, Charged<KeptThreat> kept);
Task<JsonRpcResponse> handle_threat_report(MethodCall call);
Task<JsonRpcResponse> handle_defense_status(MethodCall call);
Task<JsonRpcResponse> handle_defense_quarantine(MethodCall call, Charged<QuarantineOrder> order);
Task<JsonRpcResponse> handle_defense_release(MethodCall call, Charged<ReleaseOrder> order);

}  // namespace corvelin::ipc
