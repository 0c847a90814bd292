/*
 * Keeps security audit entries in a bounded ring and renders them as JSON. Each public call reads
 * the refusal limiter's clock, takes the mutex, and first appends any RefusalsHeld counts that
 * have come due, so those get sequence numbers before the caller's own entry or read.
 * append_locked stamps seq and wall time together and pushes into the ring, which hands back the
 * entry it overwrote. Such entries end up in locals declared before the lock_guard, so they are
 * destroyed after the mutex is released. Paging and the latest sequence number are computed from
 * next_seq, relying on the ring's gapless sequence numbers.
 */
#include "core/observability/audit_log.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json_fields.hpp"

namespace corvelin::core {

namespace {

// Storage taken up front; beyond it the ring grows as entries arrive, so a
// mistyped capacity cannot fail the first allocation of every command.
constexpr std::size_t kInitialSlots = 1024;

std::size_t bound_of(std::uint64_t capacity) {
  constexpr auto max = std::numeric_limits<std::size_t>::max();
  // Capacity 0 becomes bound 1, and a capacity wider than size_t clamps to its maximum; 500 stays
  // 500.
  if (capacity == 0) return 1;  // the newest entry is always kept
  return capacity > max ? max : static_cast<std::size_t>(capacity);
}

// std::visit needs an overload for every AuditEvent alternative, so a new event type without one
// here fails to compile.
struct EventFields {
  Json operator()(const audit_events::GateRejection& e) const { return method_origin(e.method, e.origin); }
  Json operator()(const audit_events::GatePermissiveAllow& e) const { return method_origin(e.method, e.origin); }
  Json operator()(const audit_events::ThreatDetected& e) const {
    Json obj = Json::object();
    json_field_string(obj, "threat_id", e.threat_id);
    json_field_string(obj, "threat_type", e.threat_type);
    json_field_string(obj, "severity", e.severity);
    json_field_string(obj, "source", e.source);
    return obj;
  }
  Json operator()(const audit_events::DefenseAction& e) const {
    Json obj = Json::object();
    json_field_string(obj, "threat_id", e.threat_id);
    json_field_string(obj, "action", e.action);
    return obj;
  }
  Json operator()(const audit_events::ZarnNegotiate& e) const {
    Json obj = Json::object();
    json_field_string(obj, "session_id", e.session_id);
    json_field_string(obj, "cipher", e.cipher);
    obj["success"] = e.success;
    return obj;
  }
  Json operator()(const audit_events::ZarnDecryptFailure& e) const {
    Json obj = Json::object();
    json_field_string(obj, "reason", e.reason);
    return obj;
  }
  Json operator()(const audit_events::BaselineObservation& e) const {
    Json obj = Json::object();
    // Goes through f64_json, so a NaN or infinite rate is written as null.
    json_field_f64(obj, "connection_rate", e.connection_rate);
    return obj;
  }
  Json operator()(const audit_events::RefusalsHeld& e) const {
    Json obj = Json::object();
    json_field_string(obj, "source", e.source);
    json_field_u64(obj, "held", e.held);
    return obj;
  }
  Json operator()(const audit_events::LifecycleTransition& e) const {
    Json obj = Json::object();
    json_field_string(obj, "from_state", e.from_state);
    json_field_string(obj, "to_state", e.to_state);
    return obj;
  }

  static Json method_origin(const std::string& method, const std::string& origin) {
    Json obj = Json::object();
    json_field_string(obj, "method", method);
    json_field_string(obj, "origin", origin);
    return obj;
  }
};

}  // namespace

std::string_view audit_severity_name(AuditSeverity severity) {
  switch (severity) {
    case AuditSeverity::Info: return "Info";
    case AuditSeverity::Warn: return "Warn";
    case AuditSeverity::Error: return "Error";
    case AuditSeverity::Critical: return "Critical";
  }
  return "Critical";
}

std::string_view audit_category_name(AuditCategory category) {
  switch (category) {
    case AuditCategory::MethodGate: return "MethodGate";
    case AuditCategory::ThreatDetection: return "ThreatDetection";
    case AuditCategory::DefenseEngine: return "DefenseEngine";
    case AuditCategory::Transport: return "Transport";
    case AuditCategory::Lifecycle: return "Lifecycle";
  }
  return "Lifecycle";
}

std::string_view audit_event_name(const AuditEvent& event) {
  static constexpr std::string_view names[] = {
      "GateRejection",      "GatePermissiveAllow", "ThreatDetected",      "DefenseAction",
      "ZarnNegotiate",      "ZarnDecryptFailure",  "BaselineObservation", "LifecycleTransition",
      "RefusalsHeld",
  };
  // The assert catches a count mismatch only; the names must also follow the variant's alternative
  // order, since event.index() picks them.
  static_assert(std::size(names) == std::variant_size_v<AuditEvent>);
  return names[event.index()];
}

Json audit_severity_to_json(AuditSeverity severity) { return Json(std::string(audit_severity_name(severity))); }

Json audit_category_to_json(AuditCategory category) { return Json(std::string(audit_category_name(category))); }

Json audit_event_to_json(const AuditEvent& event) {
  Json obj = Json::object();
  // One-key object: the variant's name maps to that event's fields.
  obj[std::string(audit_event_name(event))] = std::visit(EventFields{}, event);
  return obj;
}

std::expected<Json, JsonError> audit_entry_to_json(const AuditEntry& entry) {
  Json obj = Json::object();
  // The timestamp is written first; if it fails, the whole entry fails and no partial object is
  // returned.
  if (auto written = json_field_time(obj, "timestamp", entry.timestamp); !written) {
    return std::unexpected(std::move(written.error()));
  }
  json_field_u64(obj, "seq", entry.seq);
  // The category goes out under the key "source".
  obj["source"] = audit_category_to_json(entry.category);
  obj["severity"] = audit_severity_to_json(entry.severity);
  obj["kind"] = audit_event_to_json(entry.event);
  // Left out entirely when absent, not written as null.
  if (entry.correlation_id) json_field_string(obj, "correlation_id", *entry.correlation_id);
  return obj;
}

SecurityAuditLog::Ring::Ring(std::uint64_t capacity) : bound(bound_of(capacity)) {
  // Reserves at most 1024 slots, so a huge capacity allocates nothing extra until entries arrive.
  slots.reserve(std::min(bound, kInitialSlots));
}

void SecurityAuditLog::Ring::push(AuditEntry& entry) {
  // With bound 3, seqs 1 to 3 fill the slots in order with head 0; pushing seq 4 swaps it into
  // slot 0, hands seq 1 back in entry, and moves head to 1, the slot of seq 2.
  if (slots.size() < bound) {
    if (slots.size() == slots.capacity()) {
      // Grow by doubling, but never past the bound.
      slots.reserve(std::min(bound, std::max<std::size_t>(1, slots.size()) * 2));
    }
    slots.push_back(std::move(entry));
    return;
  }
  std::swap(slots[head], entry);
  head = (head + 1) % bound;
}

const AuditEntry& SecurityAuditLog::Ring::at(std::size_t age) const {
  // Before the ring is full head stays 0, so age is the slot index; once full, head marks the
  // oldest. With slots [4,2,3] and head 1, age 0 is seq 2 and age 2 is seq 4.
  return slots[(head + age) % slots.size()];
}

std::shared_ptr<SecurityAuditLog> SecurityAuditLog::create(std::uint64_t capacity, RefusalLimit refusals) {
  return std::make_shared<SecurityAuditLog>(capacity, refusals);
}

// capacity_ keeps the raw request, so capacity() reports 0 for a log that still keeps one entry.
SecurityAuditLog::SecurityAuditLog(std::uint64_t capacity, RefusalLimit refusals)
    : capacity_(capacity), ring_(capacity), refusals_(refusals) {}

namespace {

AuditEntry entry_of(AuditEvent event, AuditSeverity severity, AuditCategory category) {
  // seq and timestamp stay default here; append_locked sets them under the mutex.
  AuditEntry entry;
  entry.category = category;
  entry.severity = severity;
  entry.event = std::move(event);
  return entry;
}

}  // namespace

void SecurityAuditLog::append_locked(AuditEntry& entry) {
  // The stamp is read inside the lock so that timestamps follow sequence
  // numbers (as far as the wall clock itself goes forward).
  entry.seq = ring_.next_seq++;
  entry.timestamp = WallTime::now();
  ring_.push(entry);
}

void SecurityAuditLog::append_due_locked(RefusalClock::time_point now, std::vector<AuditEntry>& dropped) {
  std::vector<HeldRefusals> due;
  refusals_.take_due(now, due);
  for (auto& counted : due) {
    // Each due count becomes its own Warn, MethodGate entry, in the order take_due gives them.
    AuditEntry entry = entry_of(audit_events::RefusalsHeld(std::move(counted.source), counted.held),
                                AuditSeverity::Warn, AuditCategory::MethodGate);
    append_locked(entry);
    dropped.push_back(std::move(entry));
  }
}

void SecurityAuditLog::record_audit_event(AuditEvent event, AuditSeverity severity, AuditCategory category) {
  AuditEntry entry = entry_of(std::move(event), severity, category);
  // Entries pushed out of a full ring are freed after the lock.
  std::vector<AuditEntry> dropped;
  const auto now = refusals_.now();
  const std::lock_guard lock(mutex_);
  append_due_locked(now, dropped);
  append_locked(entry);
}

void SecurityAuditLog::record_refusal_event(std::string_view source, AuditEvent event, AuditSeverity severity,
                                            AuditCategory category) {
  AuditEntry entry = entry_of(std::move(event), severity, category);
  std::vector<AuditEntry> dropped;
  // The same reading decides both which counts are due and whether this source is admitted.
  const auto now = refusals_.now();
  const std::lock_guard lock(mutex_);
  append_due_locked(now, dropped);
  // An entry that is not admitted is only counted by the limiter and goes away with the local
  // entry.
  if (refusals_.admit(source, now)) append_locked(entry);
}

Task<std::vector<AuditEntry>> SecurityAuditLog::query_audit_events(std::uint64_t after_seq, std::size_t limit) {
  // Holds no co_await; it wraps page's result.
  co_return page(after_seq, limit);
}

std::vector<AuditEntry> SecurityAuditLog::page(std::uint64_t after_seq, std::size_t limit) {
  std::vector<AuditEntry> out;
  std::vector<AuditEntry> dropped;
  const auto now = refusals_.now();
  // Readers copy under the same lock as writers: pages are small and rare,
  // and a copy is what lets the caller keep them past the next append. A
  // count that is due goes in first, so a reader never misses one.
  const std::lock_guard lock(mutex_);
  append_due_locked(now, dropped);
  const Ring* ring = &ring_;
  const std::size_t kept = ring->slots.size();
  if (kept == 0 || limit == 0) return out;
  // Sequence numbers are contiguous, so the first wanted entry is found by
  // arithmetic instead of a walk.
  const std::uint64_t oldest = ring->next_seq - kept;
  // With 3 kept and next_seq 5, oldest is 2 (seqs 2 to 4): after_seq 0 or 1 gives skip 0,
  // after_seq 3 gives skip 2 (seq 4 only), and after_seq 4 gives skip 3, an empty page.
  const std::uint64_t skip = after_seq < oldest ? 0 : after_seq - oldest + 1;
  if (skip >= kept) return out;
  // At most limit entries, and never past the newest kept.
  const std::size_t count = std::min<std::size_t>(limit, kept - static_cast<std::size_t>(skip));
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(ring->at(static_cast<std::size_t>(skip) + i));
  return out;
}

Task<std::uint64_t> SecurityAuditLog::latest_audit_seq() { co_return latest(); }

std::uint64_t SecurityAuditLog::latest() {
  std::vector<AuditEntry> dropped;
  const auto now = refusals_.now();
  const std::lock_guard lock(mutex_);
  append_due_locked(now, dropped);
  // next_seq starts at 1, so this is 0 before any entry; due counts were appended just above, so
  // their seqs are included.
  return ring_.next_seq - 1;
}

}  // namespace corvelin::core
