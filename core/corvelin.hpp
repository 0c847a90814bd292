#pragma once
// The security core as one object: owns the configuration, the engines, the
// audit log, the metrics and the lifecycle state; builds them in a fixed
// order, starts and stops them as one, and runs detection passes and scans
// with their metrics accounting. Shared by the server behind an asynchronous
// reader-writer lock: requests read, only the orderly stop writes.
#include <expected>
#include <memory>
#include <vector>

#include "common/asio.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/defense/defense_engine.hpp"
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
  Task<std::expected<std::vector<Threat>, CoreError>> detect() const;
  // One reconnaissance scan; on success scans_performed grows by one.
  std::expected<ReconnaissanceResult, CoreError> scan() const;

  // The health answer: Healthy when running with every engine on, Degraded
  // when running with one off, Unhealthy otherwise; plus the lineage-verifier
  // and security-observer dependency entries.
  HealthReport health_report() const;

  // {"auto_response", "enabled", "quarantined", "quarantined_count"}.
  Json defense_status_json() const;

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
