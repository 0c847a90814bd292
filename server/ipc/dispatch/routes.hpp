#pragma once
// Answers one JSON-RPC request with exactly one reply: the call front
// (version, quarantine, token, gate) first, then the method found by its
// exact name in one routing table, or answered as unknown.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// Whether a method's handler reads its params. A handler that does not gets
// none: what a caller sent there is let go before the handler runs, so that
// it holds nothing of it while it waits.
enum class ParamsUse : bool { Ignored, Read };

struct MethodRoute {
  std::string_view name;
  MethodHandler handler;
  ParamsUse params = ParamsUse::Ignored;
};

// Every name the dispatcher serves, with its handler.
std::span<const MethodRoute> method_routes();

// The route of this exact name, or none.
const MethodRoute* find_method_route(std::string_view method);
// The handler that serves this exact name, or none.
MethodHandler find_method_handler(std::string_view method);

// Never fails: every refusal is an error reply carrying the request's id
// (null when it has none). The context is read, never changed; the services
// must outlive the task.
Task<JsonRpcResponse> dispatch_request(const Services& services, Request request,
                                       const ConnectionContext& ctx);

}  // namespace corvelin::ipc
