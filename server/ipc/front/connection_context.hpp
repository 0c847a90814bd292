#pragma once
// What the dispatcher knows of the connection a request came on: where it
// came from, the peer's source text, the capability token the connection
// holds and the gate mode it fixed when its loop started. The shared core
// handle that every request handler reads through, and the flag that tells
// connections the server is stopping, are named here too.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/async_rwlock.hpp"
#include "core/corvelin.hpp"
#include "server/ipc/transport/connection_origin.hpp"

namespace corvelin::ipc {

// The security core as the server shares it: readers for requests, the
// writer only for the orderly stop.
using SharedCore = std::shared_ptr<RwLocked<core::Corvelin>>;
using CoreReader = RwLocked<core::Corvelin>::ReadRef;

// Set once, when the orderly stop begins and before it waits for the core's
// write lock; from then on a connection takes no further request line or
// batch element (the atomic itself is the guard).
using ShutdownFlag = std::atomic<bool>;

// The core's read lock for a method that changes the core (its files, its
// audit log, its counters or its baseline); nothing once the core has begun
// to stop, and the method must then change nothing. The state is read under
// the lock, which the stop holds for writing, so it cannot change while the
// method runs.
Task<std::optional<CoreReader>> read_running(const SharedCore& core);

// Appends one audit entry under the core's read lock; nothing once the core
// has begun to stop.
Task<void> record_audit(const SharedCore& core, core::AuditEvent event, core::AuditSeverity severity,
                        core::AuditCategory category);

// Whether an unauthenticated remote call to a protected method is refused
// (Enforced) or only warned about (Permissive).
enum class AuthMode : std::uint8_t { Enforced, Permissive };

// Enforced when CORVELIN_AUTH_MODE, lower-cased, is "enforce", "enforced" or
// "strict"; Permissive otherwise (unset, empty, not UTF-8 included). Read once
// per connection, when its loop starts.
AuthMode auth_mode_from_env();

// "enforced" or "permissive", as the auth and gate methods report it.
std::string_view auth_mode_name(AuthMode mode);

struct ConnectionContext {
  // "zarn:<session id>" once a secure-session handshake completed; absent
  // before. A secret: never logged, audited or quoted in an error.
  std::optional<std::string> token;
  // A remote peer's "ip:port" ("[v6]:port" for IPv6), "unknown" when its
  // address cannot be read; absent for Unix and loopback connections.
  std::optional<std::string> source;
  ConnectionOrigin origin = ConnectionOrigin::Unix;
  // Fixed by the connection when its request loop starts (auth_mode_from_env),
  // so a change of the environment reaches only later connections.
  AuthMode mode = AuthMode::Permissive;
  // The id of the secure session this connection's own handshake registered,
  // set together with the token; only that session can be negotiated on it.
  std::optional<std::string> session_id;
  // The registry's number for that registration (0: none was made).
  std::uint64_t session_registration = 0;
};

}  // namespace corvelin::ipc
