#pragma once
// metadata.analyze: screens one gossip entry with eight named checks and
// answers allow, warn or block with the outcome of every check. Changes
// nothing: no audit entry, no counter, no log line.
#include "common/asio.hpp"
#include "server/ipc/dispatch.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {

// metadata.analyze.
Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call);

}  // namespace corvelin::ipc
