#include "server/ipc/front/connection_context.hpp"

#include <string>
#include <utility>

#include "common/ascii.hpp"
#include "common/env.hpp"

namespace corvelin::ipc {

Task<std::optional<CoreReader>> read_running(const SharedCore& core) {
  auto locked = co_await core->read();
  const auto state = locked->state();
  if (state == core::LifecycleState::Stopping || state == core::LifecycleState::Stopped) co_return std::nullopt;
  co_return std::move(locked);
}

Task<void> record_audit(const SharedCore& core, core::AuditEvent event, core::AuditSeverity severity,
                        core::AuditCategory category) {
  auto running = co_await read_running(core);
  if (!running) co_return;  // a stopped core records nothing more
  (*running)->audit_log()->record_audit_event(std::move(event), severity, category);
}

AuthMode auth_mode_from_env() {
  const auto value = env::var("CORVELIN_AUTH_MODE");
  if (!value) return AuthMode::Permissive;
  // ASCII lower-casing decides the same as full Unicode lower-casing here: no
  // non-ASCII character lower-cases to a letter of the three words (the one
  // that becomes ASCII at all is the Kelvin sign, "k"), so any non-ASCII byte
  // keeps the value from matching either way. No trimming.
  const std::string lowered = ascii::to_lower(*value);
  if (lowered == "enforce" || lowered == "enforced" || lowered == "strict") return AuthMode::Enforced;
  return AuthMode::Permissive;
}

std::string_view auth_mode_name(AuthMode mode) { return mode == AuthMode::Enforced ? "enforced" : "permissive"; }

}  // namespace corvelin::ipc
