/*
 * Builds the -32000 stopping reply from a bare id, charging nothing.
 */
#include "server/ipc/dispatch/method_call.hpp"

namespace corvelin::ipc {

JsonRpcResponse server_stopping(json::Json id) {
  return JsonRpcResponse::error(std::move(id), -32000, "server is stopping");
}

}  // namespace corvelin::ipc
