#pragma once
// The answers of the binary RPC service, drawn from the security core: each
// request gets the response of its own kind, or the error reply when the
// core fails it (a detection pass that fails). The requests
// that report only fixed facts (liveness, ping, version, identity,
// capabilities) answer without the core's lock, so they answer even while
// the core is being stopped. On a connection that chose the binary protocol
// by negotiation, each request first passes the call front as the JSON-RPC
// method of the same meaning would.
#include <expected>
#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "core/rpc_service.hpp"
#include "server/ipc/binrpc/codec.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/front/connection_context.hpp"

namespace corvelin::ipc {

using BinaryRpcAnswer = std::expected<core::CorvelinRpcResponse, binrpc::ServerError>;

Task<BinaryRpcAnswer> handle_binary_rpc_request(const SharedCore& core, core::CorvelinRpcRequest request);

// The answer of a request that reports only fixed facts, given at once
// without the core: what handle_binary_rpc_request answers it with. None for
// the requests that read the core.
std::optional<core::CorvelinRpcResponse> fixed_binary_rpc_answer(core::CorvelinRpcRequest request);

// How the call front sees a binary request: the JSON-RPC method of the same
// meaning, or for ping and version (which JSON-RPC lacks) the binary
// method's own name, public.
FrontCall binary_front_call(core::CorvelinRpcRequest request);

// The front's checks (quarantine, gate) with their log lines and audit
// entries; the failure reply of a refused request, whose detail names it.
Task<std::optional<binrpc::ServerError>> admit_binary_request(const Services& services,
                                                              const ConnectionContext& context,
                                                              core::CorvelinRpcRequest request);

}  // namespace corvelin::ipc
