#pragma once
// What the dispatcher knows of the connection a request came on: where it
// came from, the peer's source text and the capability token the connection
// holds, plus the gate mode the connection fixed when it started. The shared
// core handle that every request handler reads through is named here too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_rwlock.hpp"
#include "core/corvelin.hpp"

namespace corvelin::ipc {

// The security core as the server shares it: readers for requests, the
// writer only for the orderly stop.
using SharedCore = std::shared_ptr<RwLocked<core::Corvelin>>;

// Whether an unauthenticated remote call to a protected method is refused
// (Enforced) or only warned about (Permissive).
enum class AuthMode : std::uint8_t { Enforced, Permissive };

// Enforced when CORVELIN_AUTH_MODE, lower-cased, is "enforce", "enforced" or
// "strict"; Permissive otherwise (unset, empty, not UTF-8 included). Read once
// per connection, when its loop starts.
AuthMode auth_mode_from_env();

// "enforced" or "permissive", as the auth and gate methods report it.
std::string_view auth_mode_name(AuthMode mode);

// Unix: a Unix-domain connection; Loopback: a TCP peer in 127.0.0.0/8 or ::1;
// Remote: every other TCP peer, and one whose address cannot be read.
enum class ConnectionOrigin : std::uint8_t { Unix, Loopback, Remote };

// "Unix", "Loopback", "Remote": the display and debug text alike.
std::string_view origin_name(ConnectionOrigin origin);

struct ConnectionContext {
  // "zarn:<session id>" once a secure-session handshake completed; absent
  // before. A secret: never logged, audited or quoted in an error.
  std::optional<std::string> token;
  // A remote peer's "ip:port" ("[v6]:port" for IPv6), "unknown" when its
  // address cannot be read; absent for Unix and loopback connections.
  std::optional<std::string> source;
  ConnectionOrigin origin = ConnectionOrigin::Unix;
};

}  // namespace corvelin::ipc
