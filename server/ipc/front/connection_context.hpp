#pragma once
// What the dispatcher knows of the connection a request came on: where it
// came from, the peer's source text, the capability token the connection
// holds, the gate mode fixed when it was accepted and the secure session its
// own handshake registered.
#include <cstdint>
#include <optional>
#include <string>

#include "server/ipc/front/auth_mode.hpp"
#include "server/ipc/transport/connection_origin.hpp"

namespace corvelin::ipc {

struct ConnectionContext {
  // "zarn:<session id>" once a secure-session handshake completed; absent
  // before. A secret: never logged, audited or quoted in an error.
  std::optional<std::string> token;
  // A remote peer's "ip:port" ("[v6]:port" for IPv6), "unknown" when its
  // address cannot be read; absent for Unix and loopback connections.
  std::optional<std::string> source;
  ConnectionOrigin origin = ConnectionOrigin::Unix;
  // Fixed when the connection is accepted (auth_mode_from_env), so a change
  // of the environment reaches only later connections.
  AuthMode mode = AuthMode::Permissive;
  // The id of the secure session this connection's own handshake registered,
  // set together with the token; only that session can be negotiated on it.
  std::optional<std::string> session_id;
  // The registry's number for that registration (0: none was made).
  std::uint64_t session_registration = 0;
};

}  // namespace corvelin::ipc
