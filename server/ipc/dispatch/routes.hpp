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

struct MethodRoute {
  std::string_view name;
  MethodHandler handler;
};

// Every name the dispatcher serves, with its handler.
std::span<const MethodRoute> method_routes();

// The handler that serves this exact name, or none.
MethodHandler find_method_handler(std::string_view method);

// Never fails: every refusal is an error reply carrying the request's id
// (null when it has none). The context is read, never changed; the services
// must outlive the task.
Task<JsonRpcResponse> dispatch_request(const Services& services, Request request,
                                       const ConnectionContext& ctx);

}  // namespace corvelin::ipc
