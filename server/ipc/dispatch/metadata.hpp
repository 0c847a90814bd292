#pragma once
// metadata.analyze: screens one gossip entry with eight named checks and
// answers allow, warn or block with the outcome of every check. Changes
// nothing: no audit entry, no counter, no log line.
#include <expected>

#include "common/asio.hpp"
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

// metadata.analyze.
Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call);

}  // namespace corvelin::ipc
