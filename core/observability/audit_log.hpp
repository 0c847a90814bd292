#pragma once
// The core's bounded memory of security events: every entry gets the next
// sequence number (1 first, no gaps), the oldest entry leaves when the log is
// full, and readers page through copies by sequence number. Shared by handle
// and guarded by a plain mutex held only to append or copy; it never fails.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "common/wall_time.hpp"
#include "core/observability/refusal_limit.hpp"

namespace corvelin::core {

using json::Json;
using json::JsonError;

// Ordered by value: readers compare severities by these codes.
enum class AuditSeverity : std::uint8_t { Info = 0, Warn = 1, Error = 2, Critical = 3 };

enum class AuditCategory : std::uint8_t { MethodGate, ThreatDetection, DefenseEngine, Transport, Lifecycle };

constexpr std::uint8_t audit_severity_code(AuditSeverity severity) { return static_cast<std::uint8_t>(severity); }

// Constructors rather than aggregates: g++ 12 frees a brace-initialised
// aggregate temporary twice when it appears inside a co_await expression, and
// events are often built right in one (the server's record_audit is a
// coroutine).
namespace audit_events {
struct GateRejection {
  GateRejection() = default;
  GateRejection(std::string method_, std::string origin_) : method(std::move(method_)), origin(std::move(origin_)) {}
  std::string method;
  std::string origin;
};
struct GatePermissiveAllow {
  GatePermissiveAllow() = default;
  GatePermissiveAllow(std::string method_, std::string origin_)
      : method(std::move(method_)), origin(std::move(origin_)) {}
  std::string method;
  std::string origin;
};
struct ThreatDetected {
  ThreatDetected() = default;
  ThreatDetected(std::string threat_id_, std::string threat_type_, std::string severity_, std::string source_)
      : threat_id(std::move(threat_id_)),
        threat_type(std::move(threat_type_)),
        severity(std::move(severity_)),
        source(std::move(source_)) {}
  std::string threat_id;
  std::string threat_type;  // debug form of the threat's kind
  std::string severity;     // "Low", "Medium", "High" or "Critical"
  std::string source;
};
struct DefenseAction {
  DefenseAction() = default;
  DefenseAction(std::string threat_id_, std::string action_)
      : threat_id(std::move(threat_id_)), action(std::move(action_)) {}
  std::string threat_id;
  std::string action;
};
struct ZarnNegotiate {
  ZarnNegotiate() = default;
  ZarnNegotiate(std::string session_id_, std::string cipher_, bool success_)
      : session_id(std::move(session_id_)), cipher(std::move(cipher_)), success(success_) {}
  std::string session_id;
  std::string cipher;
  bool success = false;
};
struct ZarnDecryptFailure {
  ZarnDecryptFailure() = default;
  explicit ZarnDecryptFailure(std::string reason_) : reason(std::move(reason_)) {}
  std::string reason;
};
struct BaselineObservation {
  BaselineObservation() = default;
  explicit BaselineObservation(double connection_rate_) : connection_rate(connection_rate_) {}
  double connection_rate = 0;
};
struct LifecycleTransition {
  LifecycleTransition() = default;
  LifecycleTransition(std::string from_state_, std::string to_state_)
      : from_state(std::move(from_state_)), to_state(std::move(to_state_)) {}
  std::string from_state;
  std::string to_state;
};
// How many refusal entries of one source, or of the shared bucket "*", a
// second held back.
struct RefusalsHeld {
  RefusalsHeld() = default;
  RefusalsHeld(std::string source_, std::uint64_t held_) : source(std::move(source_)), held(held_) {}
  std::string source;
  std::uint64_t held = 0;
};
}  // namespace audit_events

// What happened; the variant index is the event's number. The texts are the
// writer's own; the log neither checks nor interprets them.
using AuditEvent =
    std::variant<audit_events::GateRejection, audit_events::GatePermissiveAllow, audit_events::ThreatDetected,
                 audit_events::DefenseAction, audit_events::ZarnNegotiate, audit_events::ZarnDecryptFailure,
                 audit_events::BaselineObservation, audit_events::LifecycleTransition, audit_events::RefusalsHeld>;

struct AuditEntry {
  std::uint64_t seq = 0;
  WallTime timestamp;
  AuditCategory category = AuditCategory::Lifecycle;
  AuditSeverity severity = AuditSeverity::Info;
  AuditEvent event;
  std::optional<std::string> correlation_id;  // never set by record_audit_event
};

// Variant names: "Warn", "MethodGate", "LifecycleTransition".
std::string_view audit_severity_name(AuditSeverity severity);
std::string_view audit_category_name(AuditCategory category);
std::string_view audit_event_name(const AuditEvent& event);

// JSON forms. Enumerations are their names; an event is a one-key object
// {"<Variant>": {fields...}} with a non-finite connection_rate as null.
Json audit_severity_to_json(AuditSeverity severity);
Json audit_category_to_json(AuditCategory category);
Json audit_event_to_json(const AuditEvent& event);
// {"correlation_id"?, "kind", "seq", "severity", "source", "timestamp"}; fails
// only for a timestamp before the Unix epoch.
std::expected<Json, JsonError> audit_entry_to_json(const AuditEntry& entry);

class SecurityAuditLog {
 public:
  // Keeps the newest max(capacity, 1) entries. Storage grows with the entries
  // up to that bound, so an absurd capacity costs nothing until it is used.
  static std::shared_ptr<SecurityAuditLog> create(std::uint64_t capacity, RefusalLimit refusals = {});
  explicit SecurityAuditLog(std::uint64_t capacity, RefusalLimit refusals = {});

  std::uint64_t capacity() const { return capacity_; }

  // Appends one entry stamped with the next sequence number and the wall
  // clock, dropping the oldest when full. Never suspends: the append is a
  // few moves under the mutex, cheaper than any hand-over through an
  // executor, so busy writers do not queue up behind one another's grants.
  void record_audit_event(AuditEvent event, AuditSeverity severity, AuditCategory category);
  // The same for an entry that a refused request of a remote `source` causes:
  // written while the source, and all sources together, have entries left
  // this second (RefusalLimit), else counted; the counts come out as
  // RefusalsHeld entries (Warn, MethodGate), one per source that used up its
  // own allowance and one for the shared bucket "*", once the second is
  // over, with the next append or read of the log.
  void record_refusal_event(std::string_view source, AuditEvent event, AuditSeverity severity,
                            AuditCategory category);
  // Copies of at most `limit` entries with seq > after_seq, oldest first;
  // entries already dropped are absent without notice.
  Task<std::vector<AuditEntry>> query_audit_events(std::uint64_t after_seq, std::size_t limit);
  // The newest sequence number ever handed out; 0 before the first entry.
  Task<std::uint64_t> latest_audit_seq();

 private:
  // A ring that grows to its bound and then overwrites its oldest slot.
  // Invariant: the kept entries' seqs run without gaps up to next_seq - 1.
  struct Ring {
    explicit Ring(std::uint64_t capacity);

    std::size_t bound = 1;
    std::vector<AuditEntry> slots;
    std::size_t head = 0;  // slot of the oldest entry once the ring is full
    std::uint64_t next_seq = 1;

    // Takes `entry`, leaving in it the entry a full ring pushed out.
    void push(AuditEntry& entry);
    const AuditEntry& at(std::size_t age) const;  // 0 = oldest
  };

  std::vector<AuditEntry> page(std::uint64_t after_seq, std::size_t limit);
  std::uint64_t latest();
  // Appends under the held mutex; the entry a full ring pushed out is left in `entry`.
  void append_locked(AuditEntry& entry);
  // Appends the held counts that are due; `dropped` takes what they push out.
  void append_due_locked(RefusalClock::time_point now, std::vector<AuditEntry>& dropped);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  Ring ring_;                // guarded by mutex_
  RefusalLimiter refusals_;  // guarded by mutex_
};

}  // namespace corvelin::core
