#pragma once
// Answers one JSON-RPC request with exactly one reply: the call front
// (version, token, quarantine, gate) first, then the method found by its
// exact name in one routing table, or answered as unknown.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/call_front.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {

// One request that passed the front, as its handler receives it. It owns
// all it holds but the method text, which the dispatcher keeps until the
// handler has answered.
struct MethodCall {
  MethodCall(SharedCore core_, std::string_view method_, std::optional<json::Json> params_, json::Json id_,
             CallerStanding caller_)
      : core(std::move(core_)), method(method_), params(std::move(params_)), id(std::move(id_)), caller(caller_) {}
  // The reply to this call. Each moves the id out: a call is answered once.
  JsonRpcResponse success(json::Json result) { return JsonRpcResponse::success(std::move(id), std::move(result)); }
  JsonRpcResponse error(std::int32_t code, std::string_view message) {
    return JsonRpcResponse::error(std::move(id), code, message);
  }

  SharedCore core;
  std::string_view method;
  std::optional<json::Json> params;  // the request's params, moved in
  json::RepeatedKeys params_repeats;  // keys given twice in params, for the typed readers
  json::Json id;                     // the reply id; the handler moves it into its reply
  CallerStanding caller;
};

using MethodHandler = Task<JsonRpcResponse> (*)(MethodCall call);

struct MethodRoute {
  std::string_view name;
  MethodHandler handler;
};

// -32000 "server is stopping": a method that reached the core after its stop.
JsonRpcResponse server_stopping(json::Json id);

// Every name the dispatcher serves, with its handler.
std::span<const MethodRoute> method_routes();

// The handler that serves this exact name, or none.
MethodHandler find_method_handler(std::string_view method);

// Never fails: every refusal is an error reply carrying the request's id
// (null when it has none). The context is read, never changed; the services
// must outlive the task.
Task<JsonRpcResponse> dispatch_request(const DispatchServices& services, Request request,
                                       const ConnectionContext& ctx);

}  // namespace corvelin::ipc
