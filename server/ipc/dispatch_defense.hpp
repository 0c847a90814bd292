#pragma once
// The defense methods: security.respond and response.evaluate act on (or only
// judge) a threat the caller supplies, threat.report runs a detection pass and
// reports it with the counters and the defense state, and defense.status,
// defense.quarantine and defense.release read and change the quarantine map.
#include "common/asio.hpp"
#include "server/ipc/dispatch.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {

// security.respond, response.evaluate, threat.report, defense.status,
// defense.quarantine, defense.release.
Task<JsonRpcResponse> handle_defense_method(MethodCall call);

}  // namespace corvelin::ipc
