#pragma once
// Answers one JSON-RPC request with exactly one reply. In front of every
// method: the protocol version, the capability token, the quarantine state of
// the caller's source and the method gate; then the method is found by its
// exact name in one routing table, or answered as unknown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {

// What the method handlers may know of the caller's authentication.
struct CallerStanding {
  CallerStanding(ConnectionOrigin origin_, bool has_token_, bool authenticated_)
      : origin(origin_), has_token(has_token_), authenticated(authenticated_) {}
  ConnectionOrigin origin;
  bool has_token;      // a connection or params token was presented, valid or not
  bool authenticated;  // that token verified
};

// One request that passed the front, as its handler receives it. The method
// text and the core belong to the dispatcher, which outlives the handler.
struct MethodCall {
  MethodCall(const SharedCore& core_, std::string_view method_, std::optional<json::Json> params_, json::Json id_,
             AuthMode mode_, CallerStanding caller_)
      : core(core_), method(method_), params(std::move(params_)), id(std::move(id_)), mode(mode_), caller(caller_) {}
  // The reply to this call. Each moves the id out: a call is answered once.
  JsonRpcResponse success(json::Json result) { return JsonRpcResponse::success(std::move(id), std::move(result)); }
  JsonRpcResponse error(std::int32_t code, std::string_view message) {
    return JsonRpcResponse::error(std::move(id), code, message);
  }

  const SharedCore& core;
  std::string_view method;
  std::optional<json::Json> params;  // the request's params, moved in
  json::RepeatedKeys params_repeats;  // keys given twice in params, for the typed readers
  json::Json id;                     // the reply id; the handler moves it into its reply
  AuthMode mode;
  CallerStanding caller;
};

using MethodHandler = Task<JsonRpcResponse> (*)(MethodCall call);

// -32000 "server is stopping": a method that reached the core after its stop.
JsonRpcResponse server_stopping(json::Json id);

// The handler that serves this exact name, or none.
MethodHandler find_method_handler(std::string_view method);

// The text a source is looked up by in the quarantine map: the peer's IP
// address without brackets or port, an IPv4-mapped IPv6 address as its IPv4
// form; for text that is not a bracketed address, everything before the
// first ':' (all of it when there is none).
std::string quarantine_key(std::string_view source);

// Never fails: every refusal is an error reply carrying the request's id
// (null when it has none). The context is read, never changed.
Task<JsonRpcResponse> dispatch_request(const SharedCore& core, Request request, AuthMode mode,
                                       const ConnectionContext& ctx);

}  // namespace corvelin::ipc
