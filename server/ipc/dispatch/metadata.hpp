#pragma once
// metadata.analyze: screens one gossip entry with eight named checks and
// answers allow, warn or block with the outcome of every check. Changes
// nothing: no audit entry, no counter, no log line.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "core/defense/screening.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// The params of metadata.analyze: the core's gossip entry. An absent optional
// member takes its default; a member given as null is refused (only payload
// may be null).
using GossipEntryParams = core::GossipEntry;

// An object (members by name, others ignored) or an array of the members in
// declared order, four to eight of them; a member given twice (noted in
// `repeated`) is refused. Strings and payload are moved out of `params`.
std::expected<GossipEntryParams, json::JsonError> gossip_entry_from_json(
    json::Json&& params, const json::RepeatedKeys& repeated = json::RepeatedKeys::none());

// What metadata.analyze keeps of its params (its texts and payload moved
// out of them) while it waits on the core: "params required" or "invalid
// gossip entry: <fault>".
struct KeptEntry {
  GossipEntryParams entry;
};
std::size_t memory_held(const KeptEntry& kept);
std::expected<KeptEntry, std::string> read_gossip_entry(std::optional<json::Json>& params,
                                                       const json::RepeatedKeys& repeated);

// metadata.analyze.
Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call, Charged<KeptEntry> kept);

}  // namespace corvelin::ipc
