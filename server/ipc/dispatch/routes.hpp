#pragma once
// Answers one JSON-RPC request with exactly one reply: the call front
// (version, quarantine, token, gate) first, then the method found by its
// exact name in one routing table, or answered as unknown. A route names the
// reader of its method's params, if it has any: the params are read into the
// handler's record and let go before the handler runs.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/charged_value.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/dispatch/method_call.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// What a route runs for a call the front admitted: it takes what it needs
// from the request and lets the rest go, leaving the request empty, and
// returns the handler's task. `id` is the reply id, moved out.
using MethodRunner = Task<JsonRpcResponse> (*)(const SharedCore& core, Request& request, json::Owned& id,
                                               CallerStanding caller);

struct MethodRoute {
  std::string_view name;
  MethodRunner run;
};

namespace detail {

// The call once the request's values have gone (params with them), its
// charge split from `held`, the request's: what the id holds.
MethodCall call_without_params(const SharedCore& core, Request& request, ValueCharge& held, json::Owned& id,
                               CallerStanding caller);
// A reply already made, as the task a route returns.
Task<JsonRpcResponse> answered(JsonRpcResponse reply);

// A method without params: whatever the caller sent there goes before the
// handler runs, so that it holds nothing of it while it waits.
template <auto Handle>
Task<JsonRpcResponse> run_method(const SharedCore& core, Request& request, json::Owned& id, CallerStanding caller) {
  ValueCharge held = std::move(request.held);
  return Handle(call_without_params(core, request, held, id, caller));
}

// A method with params: `Read` takes the record its handler keeps while it
// waits out of them (moving or copying what it keeps), or refuses them with
// the -32602 message. The params then go, and their charge comes down to
// what the record holds and goes with it, so that a call that waits (on the
// core's lock, on a file write) holds and counts exactly what it kept.
template <auto Read, auto Handle>
Task<JsonRpcResponse> read_and_run(const SharedCore& core, Request& request, json::Owned& id, CallerStanding caller) {
  ValueCharge held = std::move(request.held);
  auto read = Read(request.params, request.params_repeats);
  MethodCall call = call_without_params(core, request, held, id, caller);
  if (!read) return answered(call.error(-32602, read.error()));
  using Record = typename decltype(read)::value_type;
  return Handle(std::move(call), Charged<Record>(std::move(*read), std::move(held)));
}

}  // namespace detail

// The route of a method without params, answered by `Handle(MethodCall)`.
template <auto Handle>
constexpr MethodRoute route(std::string_view name) {
  return MethodRoute{name, &detail::run_method<Handle>};
}
// The route of a method whose params `Read` reads, answered by
// `Handle(MethodCall, Charged<Record>)`. The reader is
// `std::expected<Record, std::string> (std::optional<json::Json>& params,
// const json::RepeatedKeys& repeated)`: the record, which it may move out of
// params, or the -32602 message.
template <auto Read, auto Handle>
constexpr MethodRoute route(std::string_view name) {
  return MethodRoute{name, &detail::read_and_run<Read, Handle>};
}

// Every name the dispatcher serves, with its route.
std::span<const MethodRoute> method_routes();

// The route of this exact name, or none.
const MethodRoute* find_method_route(std::string_view method);

// Never fails: every refusal is an error reply carrying the request's id
// (null when it has none). The context is read, never changed; the services
// must outlive the task.
Task<JsonRpcResponse> dispatch_request(const Services& services, Request request,
                                       const ConnectionContext& ctx);

}  // namespace corvelin::ipc
