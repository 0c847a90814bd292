/*
 * Both handlers answer every call with method-not-found naming the called method, reading no
 * params and no core state.
 */
#include "server/ipc/dispatch_baseline.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvelin::ipc {

Task<JsonRpcResponse> handle_baseline_method(MethodCall call) {
  co_return JsonRpcResponse::method_not_found(std::move(call.id), fmt::format("unknown method: {}", call.method));
}

Task<JsonRpcResponse> handle_security_advisory(MethodCall call) {
  co_return JsonRpcResponse::method_not_found(std::move(call.id), fmt::format("unknown method: {}", call.method));
}

}  // namespace corvelin::ipc
