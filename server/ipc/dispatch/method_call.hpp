#pragma once
// What a method handler receives and returns: one call that passed the
// front, answered with exactly one JSON-RPC reply. The handlers and the
// routing table both build on this; the handlers never see the table.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// One request that passed the front, as its handler receives it; it owns
// all it holds. Each handler answers one method: the route that chose it
// was the name's one comparison.
struct MethodCall {
  MethodCall(SharedCore core_, std::optional<json::Json> params_, json::Json id_, CallerStanding caller_)
      : core(std::move(core_)), params(std::move(params_)), id(std::move(id_)), caller(caller_) {}
  // The reply to this call. Each moves the id out: a call is answered once.
  JsonRpcResponse success(json::Json result) { return JsonRpcResponse::success(std::move(id), std::move(result)); }
  JsonRpcResponse error(std::int32_t code, std::string_view message) {
    return JsonRpcResponse::error(std::move(id), code, message);
  }

  // The handler has taken what it needs from params (copies, or typed
  // records): they go now, with their charge against the budget, so that a
  // call that waits (on the core's lock, on a file write) holds no more
  // than what it read. Every handler that reads params calls it before its
  // first wait; the others get none.
  void params_read() {
    params.reset();
    if (!params_repeats.empty()) params_repeats = json::RepeatedKeys{};
    held.release();
  }

  BudgetCharge held;                 // what the parsed request holds; goes after it
  SharedCore core;
  std::optional<json::Json> params;  // the request's params, moved in
  json::RepeatedKeys params_repeats;  // keys given twice in params, for the typed readers
  json::Json id;                     // the reply id; the handler moves it into its reply
  CallerStanding caller;
};

using MethodHandler = Task<JsonRpcResponse> (*)(MethodCall call);

// -32000 "server is stopping": a method that reached the core after its stop.
JsonRpcResponse server_stopping(json::Json id);

}  // namespace corvelin::ipc
