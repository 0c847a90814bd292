#pragma once
// The checks every call passes before a method runs, whatever protocol
// carried it: the protocol version, the quarantine state of the caller's
// source, the capability token and the method gate, in that order, with
// their log lines and audit entries. A call is admitted with the caller's standing,
// or refused with a code and a message its protocol turns into its own reply.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/front/services.hpp"

namespace corvelin::ipc {

// What the method handlers may know of the caller's authentication.
struct CallerStanding {
  CallerStanding(ConnectionOrigin origin_, AuthMode mode_, bool has_token_, bool authenticated_)
      : origin(origin_), mode(mode_), has_token(has_token_), authenticated(authenticated_) {}
  ConnectionOrigin origin;
  AuthMode mode;       // the connection's, fixed when its loop started
  bool has_token;      // a connection or params token was presented, valid or not
  bool authenticated;  // that token verified
};

// A call the front turned away: the JSON-RPC error code and message (-32600
// for the version, -32001 for a quarantined source or the gate).
struct Refusal {
  std::int32_t code;
  std::string message;
};

// One call as the front sees it.
struct FrontCall {
  // The method name, or the JSON-RPC name of the same meaning for a protocol
  // that names its methods otherwise.
  std::string_view method;
  // The request's params, where params._auth.token may be presented; none
  // for a protocol without params.
  const std::optional<json::Json>* params = nullptr;
  // The version a JSON-RPC request names; absent for a protocol without one.
  std::optional<std::string_view> jsonrpc;
  // Public whatever its name: a method another protocol offers that the
  // JSON-RPC table lacks, which the gate would otherwise take as protected.
  bool public_call = false;
};

// The version is checked first and refused silently; then the quarantine
// check of the source (the health methods exempt), so a quarantined source
// never has its token verified; then the effective token (the connection's,
// else the params token) is verified, and the gate is passed. The context is
// read, never changed; the services must outlive the task.
Task<std::expected<CallerStanding, Refusal>> admit(const Services& services, FrontCall call,
                                                   const ConnectionContext& ctx);

// Whether the source (a peer's "ip:port") is quarantined right now.
Task<bool> is_quarantined(const SharedCore& core, const std::string& source);

// The refusal of a quarantined source's call to `method`: the rate-limited
// WARN "Rejecting request from quarantined source", the GateRejection entry
// (origin "quarantined:<source>") and the -32001 refusal.
Task<Refusal> refuse_quarantined(const SharedCore& core, std::string_view method, const std::string& source);

}  // namespace corvelin::ipc
