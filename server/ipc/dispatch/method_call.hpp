#pragma once
// What a method handler receives and returns: one call that passed the
// front, its params already read by its route into the record the handler
// keeps (the handler never sees them raw), answered with exactly one
// JSON-RPC reply that counts what it holds. The handlers and the routing
// table both build on this; the handlers never see the table.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_dismantle.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

namespace detail {
inline void add_members(json::Json&) {}
template <class V, class... Rest>
void add_members(json::Json& out, std::string_view key, V&& value, Rest&&... rest) {
  out[std::string(key)] = std::forward<V>(value);
  add_members(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// A result object of the members given as key, value, key, value...: added
// one by one to an object its owner holds. The library's initializer-list
// constructor loses the object under way when memory runs out part way.
template <class... Members>
json::Owned result_object(Members&&... members) {
  json::Owned out = json::Json::object();
  detail::add_members(*out, std::forward<Members>(members)...);
  return out;
}

// One request that passed the front, as its handler receives it, once its
// params have gone: it owns all it holds. A handler that reads params gets
// what its route's reader took from them beside it, as a Charged record.
// Each handler answers one method: the route that chose it was the name's
// one comparison.
struct MethodCall {
  MethodCall(SharedCore core_, ValueCharge held_, json::Owned id_, CallerStanding caller_)
      : held(std::move(held_)), core(std::move(core_)), id(std::move(id_)), caller(caller_) {}
  MethodCall(MethodCall&&) = default;
  MethodCall& operator=(MethodCall&&) = default;

  // The reply to this call, holding the id and the result or error text,
  // counted from the charge the call held for its id (over_budget when the
  // budget cannot keep them). Each moves the id out: a call is answered once.
  JsonRpcResponse success(json::Owned result) {
    return counted(JsonRpcResponse::success(std::move(id), std::move(result)));
  }
  // A result written straight into the reply's text.
  JsonRpcResponse success(std::unique_ptr<const ResultText> result) {
    return counted(JsonRpcResponse::written(std::move(id), std::move(result)));
  }
  JsonRpcResponse error(std::int32_t code, std::string_view message) {
    return counted(JsonRpcResponse::error(std::move(id), code, message));
  }
  // -32000 "server is stopping": a method that reached the core after its stop.
  JsonRpcResponse stopping() { return error(-32000, "server is stopping"); }

  ValueCharge held;  // what the id holds; the reply takes it. First, so that it goes after the id
  SharedCore core;
  json::Owned id;  // the reply id; the reply takes it
  CallerStanding caller;

 private:
  JsonRpcResponse counted(JsonRpcResponse reply) {
    reply.count_with(std::move(held));
    return reply;
  }
};

}  // namespace corvelin::ipc
