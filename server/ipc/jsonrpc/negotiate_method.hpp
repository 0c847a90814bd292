#pragma once
// zarn.negotiate as a JSON-RPC method: its params read into the typed
// record the negotiation takes, and its typed outcome written as the reply.
#include <expected>
#include <optional>

#include "common/json_write.hpp"
#include "server/ipc/rpc/messages.hpp"
#include "server/ipc/zarn/negotiate.hpp"

namespace corvelin::ipc {

// "params_required", "invalid_session" or "invalid_client_nonce" (with the
// Base64 decoder's text), tested in that order.
std::expected<zarn::NegotiateParams, zarn::NegotiateRefusal> read_negotiate_params(
    const std::optional<json::Json>& params);

// {"cipher","fallback","server_nonce","version"} of a settled negotiation.
json::Owned negotiate_result(const zarn::NegotiatedCipher& negotiated);

// A refusal is -32602 with its message; a settled negotiation, its result.
JsonRpcResponse negotiate_response(const zarn::NegotiateOutcome& outcome, json::Owned id);

}  // namespace corvelin::ipc
