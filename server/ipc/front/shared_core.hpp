#pragma once
// The security core as the server shares it, and the two ways the request
// handlers reach it while it may be stopping: the read lock of a running
// core, and one audit entry.
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "common/async_rwlock.hpp"
#include "core/corvelin.hpp"

namespace corvelin::ipc {

// Readers for requests, the writer only for the orderly stop.
using SharedCore = std::shared_ptr<RwLocked<core::Corvelin>>;
using CoreReader = RwLocked<core::Corvelin>::ReadRef;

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

}  // namespace corvelin::ipc
