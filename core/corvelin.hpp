#pragma once
// The security core as one object: owns the configuration, the engines, the
// audit log, the metrics and the lifecycle state; builds them in a fixed
// order, starts and stops them as one, and offers the operations callers run
// on it whole (detection, response, quarantine, baseline changes, screening)
// with their counters and audit entries. Shared by the server behind an
// asynchronous reader-writer lock: requests read, only the orderly stop writes.
// The operations take no lock of the facade: the caller holds the read side.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/defense/defense_engine.hpp"
#include "core/defense/screening.hpp"
#include "core/health.hpp"
#include "core/lifecycle_state.hpp"
#include "core/observability/audit_log.hpp"
#include "core/observability/metrics.hpp"
#include "core/observability/security_observer.hpp"
#include "core/reconnaissance/reconnaissance_engine.hpp"
#include "core/records.hpp"
#include "core/service_error.hpp"
#include "core/threats/detection.hpp"
#include "core/threats/genetic.hpp"

namespace corvelin::core {

// One detection pass with what followed it: the counters read after the pass
// (so they count it) and the defense state.
struct ThreatReport {
  std::vector<Threat> threats;
  MetricsSnapshot metrics;
  DefenseStatus defense;
};

class Corvelin {
 public:
  // Builds every engine in order; reads the quarantine file once. Never fails:
  // a quarantine file that cannot be read leaves the map empty and is told by
  // defense().quarantine_read_error(), for the caller to decide.
  Corvelin(Config config, LineageVerifier verifier);
  Corvelin(const Corvelin&) = delete;
  Corvelin& operator=(const Corvelin&) = delete;

  // Created -> Starting -> Running, with one LifecycleTransition audit entry.
  Task<std::expected<void, ServiceError>> start();
  // -> Stopping (audit entry) -> Stopped; engines stopped in reverse order.
  Task<std::expected<void, ServiceError>> stop();

  // One detection pass; on success threats_detected grows by the number found.
  // Acts on nothing and records nothing.
  Task<std::expected<std::vector<Threat>, CoreError>> detect() const;
  // detect(), then one ThreatDetected entry (Warn, ThreatDetection) per threat
  // found, each recorded before the next so the sequence follows the pass's
  // order. A failed pass records nothing.
  Task<std::expected<std::vector<Threat>, CoreError>> detect_and_record() const;
  // detect(), then the counters and the defense state. No audit entry.
  Task<std::expected<ThreatReport, CoreError>> threat_report() const;
  // One reconnaissance scan; on success scans_performed grows by one.
  std::expected<ReconnaissanceResult, CoreError> scan() const;

  // The defense engine acts on the threat; the action is counted, then
  // recorded as a DefenseAction entry (Warn, DefenseEngine). A quarantine
  // that took effect but could not be written to the file is counted and
  // recorded all the same, and answered with the engine's error. One the
  // engine refused (a full map) is not counted, is recorded as
  // "<action> refused: <why>" and answered with the refusal.
  Task<std::expected<DefenseAction, CoreError>> respond(const Threat& threat) const;
  // What respond would decide, applying nothing; a disabled engine gives the
  // fixed advisory decision (MonitorAndAlert, approval required).
  DefenseDecision evaluate_response(const Threat& threat) const;
  // Quarantines the source by hand (the map and its file), then records
  // DefenseAction {threat_id, "Quarantine(<source>)"} (Warn). The error when
  // the file could not be written: the quarantine is in force all the same.
  // A change the engine refuses (a full map or file, no memory, an unusable
  // map): that error, nothing changed or recorded. The same record again is
  // a change like any other: started anew, written, recorded.
  Task<std::expected<void, CoreError>> quarantine_source(const std::string& source, const std::string& reason,
                                                         std::string threat_id) const;
  // Releases the source; only when it was quarantined, records DefenseAction
  // {"release", "Release(<source>)"} (Info). Whether it was; the error when
  // the file could not be written (the release is in force all the same) or
  // when the release could not be made (no memory: nothing changed).
  Task<std::expected<bool, CoreError>> release_source(const std::string& source) const;

  // Feeds one observation to the baseline, then records BaselineObservation
  // with its connection rate (Info, ThreatDetection) once the baseline's lock
  // is released.
  Task<void> observe_baseline(Observation observation) const;
  // Empties the baseline and, with `reseed`, feeds it the synthetic seed for
  // its service port; then records BaselineObservation with rate 0.0.
  Task<void> reset_baseline(bool reseed) const;

  // A source's advisory, counted when HTTP activity was screened; waits for
  // the baseline's read lock to screen it.
  Task<SourceScreening> screen_source(const std::string& source, const std::optional<HttpObservation>& http) const;
  // A gossip entry's eight checks, against the quarantine map and the clock.
  GossipScreening screen_gossip_entry(const GossipEntry& entry) const;

  // The health answer: Healthy when running with every engine on, Degraded
  // when running with one off, Unhealthy otherwise; plus the lineage-verifier
  // and security-observer dependency entries.
  HealthReport health_report() const;

  // The configuration's auto_defense switch, the engine's automatic response
  // and the quarantine map's records (shared with it, not copied), sorted by
  // source.
  DefenseStatus defense_status() const;

  const Config& config() const { return config_; }
  LifecycleState state() const { return state_; }
  const ReconnaissanceEngine& reconnaissance() const { return reconnaissance_; }
  const ThreatDetector& detector() const { return detector_; }
  // The engine guards its quarantine map itself, so a request holding only
  // the facade's read lock may respond, quarantine and release through it.
  DefenseEngine& defense() const { return defense_; }
  const SecurityObserver& observer() const { return observer_; }
  SecurityMetrics& metrics() const { return observer_.metrics(); }
  const std::shared_ptr<SecurityAuditLog>& audit_log() const { return audit_log_; }

 private:
  Config config_;
  ReconnaissanceEngine reconnaissance_;
  ThreatDetector detector_;
  mutable DefenseEngine defense_;
  SecurityObserver observer_;
  std::shared_ptr<SecurityAuditLog> audit_log_;
  LifecycleState state_ = LifecycleState::Created;
};

}  // namespace corvelin::core
