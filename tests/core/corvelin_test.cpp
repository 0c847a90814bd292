/*
 * Tests drive a Corvelin core through its lifecycle, detection, scanning, health, defense and
 * baseline calls, and check each call's effect on state, metrics counters and the audit log. The
 * fixture points the data directory at a fresh temporary directory and runs the asynchronous calls
 * to completion through a task runner. Tests mark the latest audit sequence number before a step
 * and then read only the entries after it, so they compare exactly what that step appended. Most
 * tests start the core first, but the health and defense-status tests also look at a core that was
 * never started.
 */
#include "core/corvelin.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "core/defense/quarantine_file.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

using corvelin::testing::LogCapture;
using corvelin::testing::TempDir;

class CorvelinTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every core a test builds keeps its quarantine file under that
  // test's own directory; tests change config_ only before constructing a core from it.
  void SetUp() override { config_.service.data_dir = dir_.path().string(); }

  // Sequence numbers start at 1, so reading after 0 returns every entry; the tests here produce
  // far fewer than 100.
  std::vector<AuditEntry> audit(const Corvelin& core) {
    return runner_.run(core.audit_log()->query_audit_events(0, 100));
  }

  // The entries after `since`, as "Severity Category {event}".
  std::vector<std::string> audit_since(const Corvelin& core, std::uint64_t since) {
    std::vector<std::string> out;
    for (const auto& e : runner_.run(core.audit_log()->query_audit_events(since, 100))) {
      // Produces lines such as "Warn DefenseEngine {...}", with the event serialized as compact
      // JSON, so a test compares whole entries as plain strings.
      out.push_back(fmt::format("{} {} {}", audit_severity_name(e.severity), audit_category_name(e.category),
                                json::to_compact(audit_event_to_json(e.event))));
    }
    return out;
  }
  // Used as the mark passed to audit_since: taken just before a step, it makes audit_since return
  // only that step's entries.
  std::uint64_t latest_seq(const Corvelin& core) { return runner_.run(core.audit_log()->latest_audit_seq()); }

  TempDir dir_;
  Config config_;
  corvelin::testing::TaskRunner runner_;
};

TEST_F(CorvelinTest, StartAndStopMoveTheStateAndAuditEachTransition) {
  Corvelin core(config_, LineageVerifier::local());
  EXPECT_EQ(core.state(), LifecycleState::Created);

  ASSERT_TRUE(runner_.run(core.start()).has_value());
  EXPECT_EQ(core.state(), LifecycleState::Running);
  // Exactly one entry after start, so the move into Starting is not audited; only Starting to
  // Running is.
  auto entries = audit(core);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 1u);
  const auto& started = std::get<audit_events::LifecycleTransition>(entries[0].event);
  EXPECT_EQ(started.from_state, "Starting");
  EXPECT_EQ(started.to_state, "Running");
  EXPECT_EQ(entries[0].category, AuditCategory::Lifecycle);
  EXPECT_EQ(entries[0].severity, AuditSeverity::Info);

  ASSERT_TRUE(runner_.run(core.stop()).has_value());
  EXPECT_EQ(core.state(), LifecycleState::Stopped);
  // Exactly two entries after stop, so the final move from Stopping to Stopped adds no entry.
  entries = audit(core);
  ASSERT_EQ(entries.size(), 2u);
  const auto& stopping = std::get<audit_events::LifecycleTransition>(entries[1].event);
  EXPECT_EQ(stopping.from_state, "Running");
  EXPECT_EQ(stopping.to_state, "Stopping");
}

TEST_F(CorvelinTest, DetectCountsTheThreatsOfEachPass) {
  config_.lineage_id = "alpha";                  // the local verifier adds a degraded-lineage threat
  config_.detection.dos_load_threshold = -1.0;  // any load is above it
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());

  // The threats come back in pass order: the verifier's lineage threat first, then the load
  // threat.
  auto threats = runner_.run(core.detect());
  ASSERT_TRUE(threats.has_value());
  ASSERT_EQ(threats->size(), 2u);
  EXPECT_EQ((*threats)[0].source, "verifier-unavailable");
  // rfind from position 0 returns 0 only when the id begins with "dos-".
  EXPECT_EQ((*threats)[1].id.rfind("dos-", 0), 0u);
  // The counter grows by the number of threats in the pass, here 2.
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 2u);
  // Detection acts on nothing.
  EXPECT_TRUE(core.defense().quarantine_snapshot().empty());
}

TEST_F(CorvelinTest, QuietPassLeavesTheCounterAlone) {
  config_.detection.dos_load_threshold = 1.0;  // the load is capped at 1.0: a busy test host adds nothing
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  auto threats = runner_.run(core.detect());
  ASSERT_TRUE(threats.has_value());
  EXPECT_TRUE(threats->empty());
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 0u);
}

TEST_F(CorvelinTest, EachScanCountsOnce) {
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  for (std::uint64_t n = 1; n <= 2; ++n) {
    // scan is called directly, not through the runner, and each call adds exactly one to
    // scans_performed: 1 after the first pass, 2 after the second.
    auto result = core.scan();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->nodes.size(), 1u);
    EXPECT_EQ(core.metrics().snapshot().scans_performed, n);
  }
}

TEST_F(CorvelinTest, HealthFollowsStateAndEngineSwitches) {
  Corvelin core(config_, LineageVerifier::local());
  auto created = core.health_report();
  EXPECT_EQ(created.status, HealthStatus::unhealthy("state: created"));
  EXPECT_FALSE(created.readiness);

  ASSERT_TRUE(runner_.run(core.start()).has_value());
  auto running = core.health_report();
  EXPECT_EQ(running.status, HealthStatus::healthy());
  EXPECT_TRUE(running.readiness);
  // With no lineage_id the verifier dependency is unhealthy, yet the overall status is healthy, so
  // dependency status does not set the overall status.
  ASSERT_EQ(running.dependencies.size(), 2u);
  EXPECT_EQ(running.dependencies[0].name, "lineage-verifier");
  EXPECT_EQ(running.dependencies[0].status, HealthStatus::unhealthy("no lineage_id configured"));
  EXPECT_EQ(running.dependencies[1].name, "security-observer");
  EXPECT_EQ(running.dependencies[1].status, HealthStatus::healthy());

  Config quiet = config_;
  quiet.observability = false;
  quiet.lineage_id = "alpha";
  Corvelin degraded(quiet, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(degraded.start()).has_value());
  auto report = degraded.health_report();
  // Turning the observer off makes the core degraded but still ready; the reason lists each engine
  // switch.
  EXPECT_EQ(report.status, HealthStatus::degraded("recon:true detector:true defense:true observer:false"));
  EXPECT_TRUE(report.readiness);
  EXPECT_EQ(report.dependencies[0].status, HealthStatus::healthy());
  EXPECT_EQ(report.dependencies[1].status, HealthStatus::unhealthy("disabled by config"));
}

TEST_F(CorvelinTest, DefenseStatusOfAnEmptyMap) {
  Corvelin core(config_, LineageVerifier::local());
  // This core is never started, so the values here come from the default config alone.
  const DefenseStatus status = core.defense_status();
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.auto_response);
  EXPECT_TRUE(status.quarantined.empty());
}

TEST_F(CorvelinTest, BuildLogsComeInEngineOrder) {
  LogCapture capture("info");
  {
    Config skipped = config_;
    skipped.skip_synthetic_baseline = true;
    Corvelin core(skipped, LineageVerifier::local());
    ASSERT_TRUE(runner_.run(core.start()).has_value());
    // Skipping the synthetic baseline leaves the profiler's window empty after start.
    EXPECT_TRUE(core.detector().profiler().try_read().value()->window().empty());
  }
  const auto bodies = capture.bodies();
  ASSERT_GE(bodies.size(), 3u);
  // The skip message comes before "starting", so it is logged while the core is built, not during
  // start.
  EXPECT_EQ(bodies[0], "INFO corvelin_core::threats: synthetic baseline skipped — profiler will learn from live traffic");
  EXPECT_EQ(bodies[1], "INFO corvelin_core: Corvelin starting...");
  EXPECT_EQ(bodies.back(), "INFO corvelin_core: Corvelin running (reconnaissance active)");

  capture.clear();
  Corvelin seeded(config_, LineageVerifier::local());
  // A core built without the skip logs its seeded baseline first, at construction, with no start.
  EXPECT_EQ(capture.bodies().at(0), "INFO corvelin_core::threats::behavioral: Baseline established with 12 observations");
}


Threat graded_threat(ThreatSeverity severity, double confidence) {
  Threat t;
  t.id = "t-7";
  t.threat_type = threat_types::IntrusionAttempt{"scan", "syn"};
  t.severity = severity;
  t.source = "10.0.0.9";
  t.target = "corvelin";
  t.detected_at = WallTime{1700000000, 5};
  t.description = "port sweep";
  t.confidence = confidence;
  return t;
}

// The three counters a response may raise, compared as one value.
struct Counted {
  std::uint64_t mitigated, quarantined, alerts;
  friend bool operator==(const Counted&, const Counted&) = default;
};

Counted counted(const Corvelin& core) {
  const auto s = core.metrics().snapshot();
  return {s.threats_mitigated, s.connections_quarantined, s.alerts_sent};
}

// The bounds are 0.9 (Critical) and 0.7 (High), compared strictly.
TEST_F(CorvelinTest, RespondAppliesTheDecisionCountsItThenRecordsIt) {
  // Example: Critical at 0.9 is not above 0.9, so it falls back to MonitorAndAlert; High at 0.71
  // is above 0.7 and gives QuarantineAndAlert; Low always gives MonitorAndAlert. Every response
  // adds one mitigated, quarantining actions add one quarantined, and alerting actions add one
  // alert.
  struct Case {
    ThreatSeverity severity;
    double confidence;
    DefenseAction action;
    Counted added;
  };
  const Case cases[] = {
      {ThreatSeverity::Critical, 0.95, DefenseAction::Quarantine, {1, 1, 0}},
      {ThreatSeverity::Critical, 0.9, DefenseAction::MonitorAndAlert, {1, 0, 1}},
      {ThreatSeverity::High, 0.71, DefenseAction::QuarantineAndAlert, {1, 1, 1}},
      {ThreatSeverity::Low, 1.0, DefenseAction::MonitorAndAlert, {1, 0, 1}},
  };
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_defense_action(c.action));
    const Counted before = counted(core);
    const std::uint64_t seq = latest_seq(core);
    const auto action = runner_.run(core.respond(graded_threat(c.severity, c.confidence)));
    ASSERT_TRUE(action.has_value());
    EXPECT_EQ(*action, c.action);
    const Counted after = counted(core);
    EXPECT_EQ((Counted{after.mitigated - before.mitigated, after.quarantined - before.quarantined,
                       after.alerts - before.alerts}),
              c.added);
    // Each response appends exactly one Warn entry, which names the action and the threat id.
    EXPECT_EQ(audit_since(core, seq),
              std::vector<std::string>{fmt::format(
                  R"(Warn DefenseEngine {{"DefenseAction":{{"action":"{}","threat_id":"t-7"}}}})",
                  fmt_defense_action(c.action))});
    const bool quarantines = c.added.quarantined == 1;
    EXPECT_EQ(core.defense().is_quarantined("10.0.0.9"), quarantines);
    // The dry run decides the same and changes nothing.
    const DefenseDecision decision = core.evaluate_response(graded_threat(c.severity, c.confidence));
    EXPECT_EQ(decision.action_type, c.action);
    EXPECT_EQ(decision.target, "10.0.0.9");
    EXPECT_EQ(counted(core), after);
    // Only respond's single entry was added; evaluate_response audits nothing.
    EXPECT_EQ(latest_seq(core), seq + 1);
    core.defense().release("10.0.0.9");
  }
}

TEST_F(CorvelinTest, ADisabledEngineCountsTheResponseAndAdvisesOnly) {
  config_.auto_defense = false;
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  // Even a Critical threat at 0.99 gets only MonitorAndAlert here, yet the response is still
  // counted as mitigated with one alert.
  EXPECT_EQ(runner_.run(core.respond(graded_threat(ThreatSeverity::Critical, 0.99))), DefenseAction::MonitorAndAlert);
  EXPECT_EQ(counted(core), (Counted{1, 0, 1}));
  EXPECT_FALSE(core.defense().is_quarantined("10.0.0.9"));
  const DefenseDecision decision = core.evaluate_response(graded_threat(ThreatSeverity::Critical, 0.99));
  EXPECT_EQ(decision.action_type, DefenseAction::MonitorAndAlert);
  EXPECT_EQ(decision.reason, "defense engine disabled \u2014 advisory only");
  // The advisory decision must be approved before anything is applied.
  EXPECT_TRUE(decision.requires_approval);
  EXPECT_EQ(decision.target, "10.0.0.9");
  const DefenseStatus status = core.defense_status();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.auto_response);
}

TEST_F(CorvelinTest, QuarantineAndReleaseByHandAreRecorded) {
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  const std::uint64_t seq = latest_seq(core);
  // A hand quarantine is audited with the given threat id ("manual"), and a hand release with
  // "release".
  runner_.run(core.quarantine_source("10.0.0.5", "manual quarantine", "manual"));
  EXPECT_TRUE(core.defense().is_quarantined("10.0.0.5"));
  EXPECT_EQ(core.defense_status().quarantined.size(), 1u);
  EXPECT_EQ(runner_.run(core.release_source("10.0.0.5")), true);
  EXPECT_EQ(runner_.run(core.release_source("10.0.0.5")), false);  // not quarantined: nothing recorded
  EXPECT_EQ(audit_since(core, seq),
            (std::vector<std::string>{
                R"x(Warn DefenseEngine {"DefenseAction":{"action":"Quarantine(10.0.0.5)","threat_id":"manual"}})x",
                R"x(Info DefenseEngine {"DefenseAction":{"action":"Release(10.0.0.5)","threat_id":"release"}})x"}));
  EXPECT_EQ(counted(core), (Counted{0, 0, 0}));  // only engine responses count
}

// A change still waiting for its write when the core stops is on disk once
// the stop has ended, in one write.
TEST_F(CorvelinTest, StopEndsOnlyOnceAPendingChangeIsWritten) {
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  // apply_quarantine changes the map without waiting for its write, so the write is still pending
  // when stop is called.
  core.defense().apply_quarantine("10.0.0.5", "manual quarantine", "manual");
  ASSERT_TRUE(runner_.run(core.stop()).has_value());
  const auto file = dir_.path() / "quarantine.json";
  const auto on_disk = quarantine_map_from_text(corvelin::testing::read_file(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->contains("10.0.0.5"));
  // The pending change and the stop share a single write.
  EXPECT_EQ(core.defense().file_writes(), 1u);
}

TEST_F(CorvelinTest, DetectAndRecordWritesOneEntryPerThreatInPassOrder) {
  config_.lineage_id = "alpha";                  // Medium UnknownLineage
  config_.detection.dos_load_threshold = -1.0;   // High DenialOfService
  // A threshold this high keeps the spawn tracker from adding a threat, so the pass holds only the
  // two threats above.
  config_.detection.spawn_rate_threshold = 1e12;
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  const std::uint64_t seq = latest_seq(core);
  auto threats = runner_.run(core.detect_and_record());
  ASSERT_TRUE(threats.has_value());
  ASSERT_EQ(threats->size(), 2u);
  const auto entries = audit_since(core, seq);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], fmt::format(R"(Warn ThreatDetection {{"ThreatDetected":{{"severity":"Medium",)"
                                    R"("source":"verifier-unavailable","threat_id":"{}","threat_type":)"
                                    R"("UnknownLineage {{ peer_id: \"alpha\", lineage: None }}"}}}})",
                                    (*threats)[0].id));
  EXPECT_TRUE(entries[1].find(fmt::format(R"("threat_id":"{}")", (*threats)[1].id)) != std::string::npos);
  EXPECT_TRUE(entries[1].find(R"("severity":"High")") != std::string::npos);
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 2u);

  // A failed pass records and counts nothing.
  core.detector().spawn_tracker().poison();
  const std::uint64_t after = latest_seq(core);
  auto failed = runner_.run(core.detect_and_record());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "internal error: spawn_tracker lock poisoned");
  EXPECT_EQ(latest_seq(core), after);
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 2u);
}

TEST_F(CorvelinTest, ThreatReportCountsThePassAndRecordsNothing) {
  config_.lineage_id = "alpha";
  // A threshold of 1.0 adds no load threat, so the pass holds only the lineage threat.
  config_.detection.dos_load_threshold = 1.0;
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  runner_.run(core.quarantine_source("10.0.0.5", "r", "t-1"));
  // The mark is taken after the hand quarantine, so the comparison at the end shows the report
  // itself records nothing.
  const std::uint64_t seq = latest_seq(core);
  auto report = runner_.run(core.threat_report());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->threats.size(), 1u);
  // This metrics snapshot is taken after the pass, so it already counts that pass's one threat.
  EXPECT_EQ(report->metrics.threats_detected, 1u);  // read after the pass
  EXPECT_EQ(report->defense.quarantined.size(), 1u);
  EXPECT_TRUE(report->defense.enabled);
  EXPECT_EQ(latest_seq(core), seq);

  // The same poisoned lock makes the whole report fail, not just its threat list.
  core.detector().spawn_tracker().poison();
  auto failed = runner_.run(core.threat_report());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "internal error: spawn_tracker lock poisoned");
}

TEST_F(CorvelinTest, BaselineChangesAreRecordedWithTheirRate) {
  config_.behavioral_window = 3;
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(runner_.run(core.start()).has_value());
  const std::uint64_t seq = latest_seq(core);
  // Lists the connection rates in the profiler's window, oldest first.
  const auto rates = [&] {
    std::vector<double> out;
    for (const auto& o : core.detector().profiler().try_read().value()->window()) out.push_back(o.connection_rate);
    return out;
  };
  Observation observation;
  observation.connection_rate = 7.5;
  runner_.run(core.observe_baseline(observation));
  EXPECT_EQ(rates(), (std::vector<double>{3.0, 5.2, 7.5}));  // the seed trimmed to 3, then one more
  runner_.run(core.reset_baseline(false));
  EXPECT_TRUE(rates().empty());
  runner_.run(core.reset_baseline(true));
  // Reseeding with a window of 3 keeps the seed's last three rates: 4.3, 3.0, 5.2. This matches
  // the earlier result, where adding 7.5 pushed out 4.3.
  EXPECT_EQ(rates(), (std::vector<double>{4.3, 3.0, 5.2}));
  // Each call appends one BaselineObservation entry: the observed rate 7.5, then 0.0 for each of
  // the two resets.
  EXPECT_EQ(audit_since(core, seq),
            (std::vector<std::string>{
                R"(Info ThreatDetection {"BaselineObservation":{"connection_rate":7.5}})",
                R"(Info ThreatDetection {"BaselineObservation":{"connection_rate":0.0}})",
                R"(Info ThreatDetection {"BaselineObservation":{"connection_rate":0.0}})"}));
}

}  // namespace
}  // namespace corvelin::core
