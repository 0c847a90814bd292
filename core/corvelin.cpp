#include "core/corvelin.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "core/threats/behavioral.hpp"

namespace corvelin::core {
namespace {

BehavioralProfiler seeded_profiler(const Config& config) {
  BehavioralProfiler profiler = BehavioralProfiler::from_config(config);
  if (config.skip_synthetic_baseline) {
    LOG_INFO("corvelin_core::threats", "synthetic baseline skipped — profiler will learn from live traffic");
  } else {
    profiler.observe(synthetic_baseline(config.service.port));
  }
  return profiler;
}

ServiceError lifecycle_error(const CoreError& error) { return ServiceError::lifecycle(error.display()); }

}  // namespace

// The members are initialised in declaration order, which is the order in
// which the engines must be built (their construction logs in that order).
Corvelin::Corvelin(Config config, LineageVerifier verifier)
    : config_(std::move(config)),
      reconnaissance_(load_owned_networks(), config_.reconnaissance),
      detector_(config_.detection, config_.lineage_id, config_.topology_path, ConfigSnapshot::capture(config_),
                seeded_profiler(config_), std::move(verifier), config_.threat_detection),
      defense_(config_),
      observer_(std::make_shared<SecurityMetrics>(), config_.observability),
      audit_log_(SecurityAuditLog::create(config_.audit_log_capacity)) {}

Task<std::expected<void, ServiceError>> Corvelin::start() {
  state_ = LifecycleState::Starting;
  LOG_INFO("corvelin_core", "Corvelin starting...");
  if (auto r = reconnaissance_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  detector_.start();
  if (auto r = defense_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  if (auto r = observer_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  state_ = LifecycleState::Running;
  audit_events::LifecycleTransition transition("Starting", "Running");
  co_await audit_log_->record_audit_event(std::move(transition), AuditSeverity::Info, AuditCategory::Lifecycle);
  LOG_INFO("corvelin_core", "Corvelin running (reconnaissance active)");
  co_return std::expected<void, ServiceError>{};
}

Task<std::expected<void, ServiceError>> Corvelin::stop() {
  state_ = LifecycleState::Stopping;
  LOG_INFO("corvelin_core", "Corvelin stopping...");
  // The texts are fixed whatever the previous state was.
  audit_events::LifecycleTransition transition("Running", "Stopping");
  co_await audit_log_->record_audit_event(std::move(transition), AuditSeverity::Info, AuditCategory::Lifecycle);
  if (auto r = observer_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  if (auto r = defense_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  detector_.stop();
  if (auto r = reconnaissance_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  state_ = LifecycleState::Stopped;
  LOG_INFO("corvelin_core", "Corvelin stopped");
  co_return std::expected<void, ServiceError>{};
}

Task<std::expected<std::vector<Threat>, CoreError>> Corvelin::detect() const {
  auto threats = co_await detector_.detect();
  if (threats) metric_add(metrics().threats_detected, threats->size());
  co_return threats;
}

std::expected<ReconnaissanceResult, CoreError> Corvelin::scan() const {
  auto result = reconnaissance_.scan();
  if (result) metric_add(metrics().scans_performed);
  return result;
}

HealthReport Corvelin::health_report() const {
  const bool recon = reconnaissance_.enabled();
  const bool detector = detector_.enabled();
  const bool defense = defense_.enabled();
  const bool observer = observer_.enabled();
  HealthStatus status = HealthStatus::unhealthy(fmt::format("state: {}", lifecycle_state_name(state_)));
  if (state_ == LifecycleState::Running) {
    status = recon && detector && defense && observer
                 ? HealthStatus::healthy()
                 : HealthStatus::degraded(fmt::format("recon:{} detector:{} defense:{} observer:{}", recon,
                                                      detector, defense, observer));
  }
  return HealthReport::make(config_.service.name)
      .with_status(std::move(status))
      .with_dependency(config_.lineage_id
                           ? DependencyHealth::healthy("lineage-verifier", "capability")
                           : DependencyHealth::unhealthy("lineage-verifier", "capability", "no lineage_id configured"))
      .with_dependency(observer ? DependencyHealth::healthy("security-observer", "internal")
                                : DependencyHealth::unhealthy("security-observer", "internal", "disabled by config"));
}

Json Corvelin::defense_status_json() const { return defense_status_to_json(defense_, config_.auto_defense); }

}  // namespace corvelin::core
