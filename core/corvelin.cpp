/*
 * Implements the facade's operations over its engines. Each operation calls the detector, the
 * defense engine or the reconnaissance engine, then updates the shared metrics and appends an
 * audit entry, in an order that fixes what an error leaves behind. Lifecycle calls walk the
 * engines in a fixed order and stop at the first failure. Baseline changes take the profiler's
 * write lock and release it before auditing, and screening defers to free functions that are
 * handed the engines.
 */
#include "core/corvelin.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "core/json_fields.hpp"
#include "core/threats/behavioral.hpp"

namespace corvelin::core {
namespace {

// The profiler starts seeded with the synthetic baseline for the configured service port. With
// skip_synthetic_baseline set it starts empty and only logs that fact.
BehavioralProfiler seeded_profiler(const Config& config) {
  BehavioralProfiler profiler = BehavioralProfiler::from_config(config);
  if (config.skip_synthetic_baseline) {
    LOG_INFO("corvelin_core::threats", "synthetic baseline skipped — profiler will learn from live traffic");
  } else {
    profiler.observe(synthetic_baseline(config.service.port));
  }
  return profiler;
}

// Uses the display text, so the area prefix such as "defense error: " is kept in the service
// error.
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
      audit_log_(SecurityAuditLog::create(config_.audit_log_capacity,
                                          RefusalLimit{.per_second = config_.bounds.audit_refusal_rate,
                                                       .total_per_second = config_.bounds.audit_refusal_total_rate})) {}

// Returns at the first engine that fails. state_ is then left at Starting, no audit entry is made,
// and the engines started before it stay running.
Task<std::expected<void, ServiceError>> Corvelin::start() {
  state_ = LifecycleState::Starting;
  LOG_INFO("corvelin_core", "Corvelin starting...");
  if (auto r = reconnaissance_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  detector_.start();
  if (auto r = defense_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  if (auto r = observer_.start(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  // Running is set before the transition entry, so the entry never records a state the core has
  // not reached.
  state_ = LifecycleState::Running;
  audit_events::LifecycleTransition transition("Starting", "Running");
  audit_log_->record_audit_event(std::move(transition), AuditSeverity::Info, AuditCategory::Lifecycle);
  LOG_INFO("corvelin_core", "Corvelin running (reconnaissance active)");
  co_return std::expected<void, ServiceError>{};
}

Task<std::expected<void, ServiceError>> Corvelin::stop() {
  // Engines stop in the reverse of start's order. The first failure returns with state_ left at
  // Stopping and the engines after it still up.
  state_ = LifecycleState::Stopping;
  LOG_INFO("corvelin_core", "Corvelin stopping...");
  // The texts are fixed whatever the previous state was.
  audit_events::LifecycleTransition transition("Running", "Stopping");
  // Recorded before any engine stops, so the entry exists even when a later step fails.
  audit_log_->record_audit_event(std::move(transition), AuditSeverity::Info, AuditCategory::Lifecycle);
  if (auto r = observer_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  // Every change answered has its write by now; this waits for a write still
  // running, so that none happens after the core has stopped.
  co_await defense_.drain();
  if (auto r = defense_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  detector_.stop();
  if (auto r = reconnaissance_.stop(); !r) co_return std::unexpected(lifecycle_error(r.error()));
  state_ = LifecycleState::Stopped;
  LOG_INFO("corvelin_core", "Corvelin stopped");
  co_return std::expected<void, ServiceError>{};
}

Task<std::expected<std::vector<Threat>, CoreError>> Corvelin::detect() const {
  auto threats = co_await detector_.detect();
  // Only a successful pass is counted; a failed one leaves threats_detected unchanged and passes
  // the error through.
  if (threats) metric_add(metrics().threats_detected, threats->size());
  co_return threats;
}

Task<std::expected<std::vector<Threat>, CoreError>> Corvelin::detect_and_record() const {
  auto threats = co_await detect();
  if (!threats) co_return threats;
  // Each entry carries the threat's id, type, severity and source. It is logged at Warn whatever
  // the threat's own severity.
  for (const auto& threat : *threats) {
    AuditEvent event = audit_events::ThreatDetected(threat.id, debug_threat_type(threat.threat_type),
                                                    std::string(fmt_threat_severity(threat.severity)), threat.source);
    audit_log_->record_audit_event(std::move(event), AuditSeverity::Warn, AuditCategory::ThreatDetection);
  }
  co_return std::move(threats);
}

Task<std::expected<ThreatReport, CoreError>> Corvelin::threat_report() const {
  auto threats = co_await detect();
  if (!threats) co_return std::unexpected(std::move(threats.error()));
  // Read after the pass, so "detected" already counts it.
  co_return ThreatReport{std::move(*threats), metrics().snapshot(), defense_status()};
}

std::expected<ReconnaissanceResult, CoreError> Corvelin::scan() const {
  auto result = reconnaissance_.scan();
  if (result) metric_add(metrics().scans_performed);
  return result;
}

Task<std::expected<DefenseAction, CoreError>> Corvelin::respond(const Threat& threat) const {
  // The reply waits for the file, as a change by hand does: an action
  // answered is an action that survives a crash.
  auto response = defense_.apply_response(threat);
  if (response.refused) {
    // Nothing took effect: not counted, and audited as refused.
    AuditEvent event = audit_events::DefenseAction(
        threat.id, fmt::format("{} refused: {}", fmt_defense_action(response.action), response.refused->message()));
    audit_log_->record_audit_event(std::move(event), AuditSeverity::Warn, AuditCategory::DefenseEngine);
    co_return std::unexpected(std::move(*response.refused));
  }
  // Waits until the file write for this change's generation has finished. Its failure is held back
  // until after counting and auditing, since the action already took effect in memory.
  auto persisted = co_await defense_.durable(response.generation);
  const DefenseAction action = response.action;
  // Counted before the audit append: the metrics may show the response first.
  count_defense_action(metrics(), action);
  AuditEvent event = audit_events::DefenseAction(threat.id, std::string(fmt_defense_action(action)));
  audit_log_->record_audit_event(std::move(event), AuditSeverity::Warn, AuditCategory::DefenseEngine);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return action;
}

DefenseDecision Corvelin::evaluate_response(const Threat& threat) const {
  if (defense_.enabled()) return defense_.decide_defense_action(threat);
  DefenseDecision advisory;
  advisory.action_type = DefenseAction::MonitorAndAlert;
  advisory.target = threat.source;
  advisory.reason = "defense engine disabled — advisory only";
  advisory.requires_approval = true;
  return advisory;
}

Task<std::expected<void, CoreError>> Corvelin::quarantine_source(const std::string& source, const std::string& reason,
                                                                 std::string threat_id) const {
  // The map is changed whatever becomes of the file: the source is refused
  // from memory at once, and the change is audited as made. A new source
  // refused by a full map changes nothing and is not audited.
  const auto generation = defense_.apply_quarantine(source, reason, threat_id);
  if (!generation) co_return std::unexpected(generation.error());
  auto persisted = co_await defense_.durable(*generation);
  // Audited after the wait, whatever its outcome, and the write's result is returned as is.
  AuditEvent event = audit_events::DefenseAction(std::move(threat_id), fmt::format("Quarantine({})", source));
  audit_log_->record_audit_event(std::move(event), AuditSeverity::Warn, AuditCategory::DefenseEngine);
  co_return persisted;
}

Task<std::expected<bool, CoreError>> Corvelin::release_source(const std::string& source) const {
  const auto generation = defense_.apply_release(source);
  if (!generation) co_return std::unexpected(generation.error());
  // A source that was not quarantined yields false, with no file wait and no audit entry.
  if (!*generation) co_return false;
  auto persisted = co_await defense_.durable(**generation);
  AuditEvent event = audit_events::DefenseAction("release", fmt::format("Release({})", source));
  audit_log_->record_audit_event(std::move(event), AuditSeverity::Info, AuditCategory::DefenseEngine);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return true;
}

Task<void> Corvelin::observe_baseline(Observation observation) const {
  // Copied before the observation is moved into the profiler, because the audit entry is built
  // afterwards.
  const double connection_rate = observation.connection_rate;
  {
    // The block scope releases the write lock before the audit append, so readers such as
    // screen_source are not held up by the audit log.
    auto profiler = co_await detector_.profiler().write();
    profiler->observe_one(std::move(observation));
  }
  AuditEvent event = audit_events::BaselineObservation(connection_rate);
  audit_log_->record_audit_event(std::move(event), AuditSeverity::Info, AuditCategory::ThreatDetection);
}

Task<void> Corvelin::reset_baseline(bool reseed) const {
  {
    auto profiler = co_await detector_.profiler().write();
    // Clearing and reseeding under one write lock means no reader can take the baseline between
    // the two steps and find it empty. The seed uses the profiler's own service port, not the
    // configuration's.
    profiler->clear();
    if (reseed) profiler->observe(synthetic_baseline(profiler->service_port()));
  }
  // The entry carries rate 0.0 whether or not the baseline was reseeded.
  AuditEvent event = audit_events::BaselineObservation(0.0);
  audit_log_->record_audit_event(std::move(event), AuditSeverity::Info, AuditCategory::ThreatDetection);
}

Task<SourceScreening> Corvelin::screen_source(const std::string& source,
                                              const std::optional<HttpObservation>& http) const {
  // Returns the free function's task directly, passing it the metrics and the baseline's lock.
  return core::screen_source(defense_, detector_.profiler(), metrics(), source, http);
}

GossipScreening Corvelin::screen_gossip_entry(const GossipEntry& entry) const {
  // Whole seconds since the epoch from the wall clock, for the entry's time checks; the quarantine
  // check looks up the entry's origin_gate.
  const std::uint64_t now = duration_since_epoch(WallTime::now()).secs;
  return core::screen_gossip_entry(entry, defense_.is_quarantined(entry.origin_gate), now);
}

HealthReport Corvelin::health_report() const {
  const bool recon = reconnaissance_.enabled();
  const bool detector = detector_.enabled();
  const bool defense = defense_.enabled();
  const bool observer = observer_.enabled();
  // Starts as Unhealthy naming the state, and only Running replaces it. A running core with the
  // detector off reports "recon:true detector:false defense:true observer:true".
  HealthStatus status = HealthStatus::unhealthy(fmt::format("state: {}", lifecycle_state_name(state_)));
  if (state_ == LifecycleState::Running) {
    status = recon && detector && defense && observer
                 ? HealthStatus::healthy()
                 : HealthStatus::degraded(fmt::format("recon:{} detector:{} defense:{} observer:{}", recon,
                                                      detector, defense, observer));
  }
  // The lineage-verifier dependency counts as healthy whenever a lineage_id is configured; the
  // verifier itself is not consulted.
  return HealthReport::make(config_.service.name)
      .with_status(std::move(status))
      .with_dependency(config_.lineage_id
                           ? DependencyHealth::healthy("lineage-verifier", "capability")
                           : DependencyHealth::unhealthy("lineage-verifier", "capability", "no lineage_id configured"))
      .with_dependency(observer ? DependencyHealth::healthy("security-observer", "internal")
                                : DependencyHealth::unhealthy("security-observer", "internal", "disabled by config"));
}

DefenseStatus Corvelin::defense_status() const { return core::defense_status(defense_, config_.auto_defense); }

}  // namespace corvelin::core
