/*
 * Lets handlers reach the shared core only while it runs: read_running takes the read lock and
 * refuses once stopping has begun, and record_audit appends one entry through it.
 */
#include "server/ipc/front/shared_core.hpp"

#include <utility>

namespace corvelin::ipc {

Task<std::optional<CoreReader>> read_running(const SharedCore& core) {
  auto locked = co_await core->read();
  const auto state = locked->state();
  // Both Stopping and Stopped refuse, so a stop already under way sees no further changes.
  if (state == core::LifecycleState::Stopping || state == core::LifecycleState::Stopped) co_return std::nullopt;
  co_return std::move(locked);
}

Task<void> record_audit(const SharedCore& core, core::AuditEvent event, core::AuditSeverity severity,
                        core::AuditCategory category) {
  auto running = co_await read_running(core);
  if (!running) co_return;  // a stopped core records nothing more
  (*running)->audit_log()->record_audit_event(std::move(event), severity, category);
}

}  // namespace corvelin::ipc
