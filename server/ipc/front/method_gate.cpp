/*
 * Decides whether a JSON-RPC call may proceed without a verified token, and checks the tokens
 * callers present. requires_auth tries the exact public names, then the public prefixes.
 * TokenVerifier holds the issued tokens and an optional session lookup, and verify routes each
 * token by its source. pass_method_gate passes authenticated and public calls at once, then logs
 * and audits the rest by origin and mode; every entry goes through record_audit or read_running,
 * so a stopping core records nothing. An unauthenticated local call under Enforced passes with no
 * line or entry.
 */
#include "server/ipc/front/method_gate.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "server/ipc/front/quarantine_key.hpp"

namespace corvelin::ipc {
namespace {

// Walks all of `issued` whatever `presented` holds; no early exit.
bool equal_constant_time(std::string_view issued, std::string_view presented) {
  // A length mismatch sets diff up front, so a presented "abc" against issued "abcd" fails though
  // all three compared bytes match; a longer presented token fails the same way.
  unsigned diff = issued.size() != presented.size() ? 1u : 0u;
  for (std::size_t i = 0; i < issued.size(); ++i) {
    // Past the presented token's end each issued byte is compared against 0, so the loop always
    // runs issued.size() steps.
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(issued[i]) ^ p;
  }
  return diff == 0;
}

}  // namespace

bool requires_auth(std::string_view method) {
  for (auto name : PUBLIC_METHODS) {
    if (method == name) return false;
  }
  for (auto prefix : PUBLIC_PREFIXES) {
    if (method.starts_with(prefix)) return false;
  }
  return true;
}

TokenVerifier::TokenVerifier(std::vector<std::string> issued_tokens, SessionCheck sessions)
    : issued_(std::move(issued_tokens)), sessions_(std::move(sessions)) {}

std::vector<std::string> TokenVerifier::issued_tokens_from_env() {
  const auto value = env::var("CORVELIN_CAPABILITY_TOKENS");
  return value ? parse_token_list(*value) : std::vector<std::string>{};
}

std::vector<std::string> TokenVerifier::parse_token_list(std::string_view text) {
  std::vector<std::string> out;
  ascii::for_each_comma_piece(text, [&out](std::string_view piece) {
    piece = env::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    return true;
  });
  return out;
}

bool TokenVerifier::is_issued(std::string_view token) const {
  bool found = false;
  // Uses |= rather than returning at the first match, so every issued token is compared; an empty
  // issued list yields false.
  for (const auto& issued : issued_) found |= equal_constant_time(issued, token);
  return found;
}

Task<bool> TokenVerifier::verify(PresentedToken token) const {
  // A params token is matched only against the issued list; the session check is never consulted
  // for it.
  if (token.source == TokenSource::Params) co_return is_issued(token.value);
  // Example: "zarn:abc" asks the session check about id "abc"; a token without the prefix, or a
  // verifier with no check, fails without any lookup.
  if (!sessions_ || !token.value.starts_with(kSessionTokenPrefix)) co_return false;
  std::string session_id(token.value.substr(kSessionTokenPrefix.size()));
  co_return co_await sessions_(std::move(session_id));
}

Task<void> audit_gate_event(const SharedCore& core, core::AuditEvent event, core::AuditSeverity severity) {
  co_await record_audit(core, std::move(event), severity, core::AuditCategory::MethodGate);
}

Task<void> audit_refusal(const SharedCore& core, const std::optional<std::string>& source, core::AuditEvent event,
                         core::AuditSeverity severity, core::AuditCategory category) {
  // With no source the entry goes through record_audit, outside any per-source refusal allowance.
  if (!source) {
    co_await record_audit(core, std::move(event), severity, category);
    co_return;
  }
  // Counted per address: a flood over many connections comes from many ports.
  const std::string key = quarantine_key(*source);
  auto running = co_await read_running(core);
  if (!running) co_return;  // a stopped core records nothing more
  (*running)->audit_log()->record_refusal_event(key, std::move(event), severity, category);
}

Task<bool> pass_method_gate(const SharedCore& core, std::string_view method, bool authenticated, AuthMode mode,
                            ConnectionOrigin origin, const std::optional<std::string>& source) {
  // Authenticated and public calls pass with no log line and no audit entry.
  if (authenticated || !requires_auth(method)) co_return true;
  if (origin == ConnectionOrigin::Remote) {
    // Built only for a line that is written.
    const auto fields = [&] {
      return log::fields(log::display("method", log::peer_text(method)), log::display("origin", origin_name(origin)));
    };
    if (mode == AuthMode::Enforced) {
      LOG_WARN_F_LIMITED(kMethodGateTarget, fields(),
                         "method gate: REJECTED unauthenticated remote call to protected method");
      core::AuditEvent rejection =
          core::audit_events::GateRejection(std::string(method), std::string(origin_name(origin)));
      co_await audit_refusal(core, source, std::move(rejection), core::AuditSeverity::Warn,
                             core::AuditCategory::MethodGate);
      co_return false;
    }
    LOG_WARN_F_LIMITED(kMethodGateTarget, fields(),
                       "method gate: unauthenticated remote call to protected method (permissive — allowing)");
  }
  // Local and remote permissive calls both get an allowance entry here, through audit_gate_event
  // rather than audit_refusal, so these entries are not held to a source's refusal allowance.
  if (mode == AuthMode::Permissive) {
    core::AuditEvent allowance =
        core::audit_events::GatePermissiveAllow(std::string(method), std::string(origin_name(origin)));
    co_await audit_gate_event(core, std::move(allowance), core::AuditSeverity::Info);
  }
  co_return true;
}

}  // namespace corvelin::ipc
