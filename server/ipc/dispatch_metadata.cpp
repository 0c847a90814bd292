#include "server/ipc/dispatch_metadata.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvelin::ipc {

Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call) {
  co_return JsonRpcResponse::method_not_found(std::move(call.id), fmt::format("unknown method: {}", call.method));
}

}  // namespace corvelin::ipc
