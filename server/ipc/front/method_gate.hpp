#pragma once
// Which JSON-RPC methods need a capability token, how a presented token is
// verified, and what the gate does with an unauthenticated remote call to a
// protected method: refuse it (Enforced) or warn and let it through
// (Permissive), auditing both. No token value ever reaches a log line, an
// audit entry or an error text.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "core/observability/audit_log.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/front/auth_mode.hpp"
#include "server/ipc/front/shared_core.hpp"
#include "server/ipc/transport/connection_origin.hpp"

namespace corvelin::ipc {

// Callable without a token, in the order method_gate.status lists them.
inline constexpr std::array<std::string_view, 14> PUBLIC_METHODS{
    method::kHealth,
    method::kIdentityGet,
    method::kCapabilitiesList,
    method::kCapabilityList,
    method::kLifecycleState,
    method::kLifecycleStatus,
    method::kLifecycleCapabilities,
    method::kAuthCheck,
    method::kAuthMode,
    method::kAuthPeerInfo,
    method::kMethodGateStatus,
    method::kBaselineQuery,
    method::kBaselineAnomaly,
    method::kSecurityAdvisory,
};

// Every name that begins with one of these is public too.
inline constexpr std::array<std::string_view, 2> PUBLIC_PREFIXES{method::kHealthPrefix, method::kZarnPrefix};

// False for a public name or prefix, true for every other name (unknown names
// included). Exact, case-sensitive.
bool requires_auth(std::string_view method);

// Where the token a request presents came from: the connection (set by a
// completed secure-session handshake) or the request's params "_auth"."token".
enum class TokenSource : std::uint8_t { Connection, Params };

struct PresentedToken {
  PresentedToken(std::string_view value_, TokenSource source_) : value(value_), source(source_) {}
  std::string_view value;  // a secret: compare it, never print it
  TokenSource source;
};

// A connection token is this prefix and the id of the connection's secure
// session.
inline constexpr std::string_view kSessionTokenPrefix = "zarn:";

// Whether a secure session with this id is registered right now: the
// session registry's answer.
using SessionCheck = std::function<Task<bool>(std::string session_id)>;

class TokenVerifier {
 public:
  // Without `sessions` no connection token verifies.
  explicit TokenVerifier(std::vector<std::string> issued_tokens, SessionCheck sessions = {});

  // CORVELIN_CAPABILITY_TOKENS as parse_token_list reads it; none when unset.
  static std::vector<std::string> issued_tokens_from_env();
  // Comma-separated; each piece trimmed of white space; empty pieces skipped.
  static std::vector<std::string> parse_token_list(std::string_view text);

  // A connection token verifies while it is "zarn:" and the id of a
  // registered session; a params token when it equals an issued token.
  Task<bool> verify(PresentedToken token) const;
  // Compares against every issued token in time that depends on the issued
  // tokens' lengths only, not on where a presented token first differs.
  bool is_issued(std::string_view token) const;

 private:
  std::vector<std::string> issued_;
  SessionCheck sessions_;
};

// Appends one MethodGate audit entry under the core's read lock.
Task<void> audit_gate_event(const SharedCore& core, core::AuditEvent event, core::AuditSeverity severity);

// Appends the audit entry of a refused request: for a remote `source`, within
// that source's allowance of refusal entries a second and the allowance of
// all remote sources together (the rest are counted, see
// SecurityAuditLog::record_refusal_event); for a local caller, always.
Task<void> audit_refusal(const SharedCore& core, const std::optional<std::string>& source, core::AuditEvent event,
                         core::AuditSeverity severity, core::AuditCategory category);

// The gate for one call that passed the quarantine check; true when it may
// go on. Only an unauthenticated call to a protected method is touched:
// Remote + Enforced is refused (WARN line, GateRejection entry); Remote +
// Permissive gets a WARN line; every Permissive one gets a
// GatePermissiveAllow entry naming its origin.
// `source` is the caller's, whose refusal entries are limited.
Task<bool> pass_method_gate(const SharedCore& core, std::string_view method, bool authenticated, AuthMode mode,
                            ConnectionOrigin origin, const std::optional<std::string>& source);

}  // namespace corvelin::ipc
