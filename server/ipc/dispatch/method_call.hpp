#pragma once
// What a method handler receives and returns: one call that passed the
// front, answered with exactly one JSON-RPC reply. The handlers and the
// routing table both build on this; the handlers never see the table.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_dismantle.hpp"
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
  MethodCall(MethodCall&&) = default;
  MethodCall& operator=(MethodCall&&) = default;
  // Params not let go by the handler go as keep lets them go.
  ~MethodCall() { drop_params(); }
  // The reply to this call. Each moves the id out: a call is answered once.
  JsonRpcResponse success(json::Json result) { return JsonRpcResponse::success(std::move(id), std::move(result)); }
  JsonRpcResponse error(std::int32_t code, std::string_view message) {
    return JsonRpcResponse::error(std::move(id), code, message);
  }

  // The handler has taken from params the record it keeps while it waits
  // (moved or copied out of them): params go now, and their charge comes
  // down to what the record and the call's id hold, and goes with the
  // record, so that a call that waits (on the core's lock, on a file write)
  // holds and counts exactly what it kept. Every handler that reads params
  // keeps its record this way, or calls params_read, before its first wait;
  // the others get none.
  template <class Record>
  Charged<Record> keep(Record record) {
    drop_params();
    return Charged<Record>(std::move(record), std::move(held), corvelin::memory_held(id));
  }
  // The same for a handler that keeps nothing of params beyond a few numbers.
  void params_read() { id_held = keep(std::monostate{}); }

  // Params go without the memory the library's own destruction takes.
  void drop_params() {
    if (params) json::dismantle(*params);
    params.reset();
    if (!params_repeats.empty()) params_repeats = json::RepeatedKeys{};
  }

  ValueCharge held;                  // what the parsed request holds; goes after it
  Charged<std::monostate> id_held;   // what the id holds once params are read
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
