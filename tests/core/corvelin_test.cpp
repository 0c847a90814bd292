#include "core/corvelin.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "common/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

using corvelin::testing::LogCapture;
using corvelin::testing::TempDir;

class CorvelinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = rt::Runtime::build();
    ASSERT_TRUE(built.has_value());
    runtime_ = std::move(*built);
    config_.service.data_dir = dir_.path().string();
  }

  template <class T>
  T run(Task<T> task) {
    auto r = runtime_->block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  std::vector<AuditEntry> audit(const Corvelin& core) { return run(core.audit_log()->query_audit_events(0, 100)); }

  TempDir dir_;
  Config config_;
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(CorvelinTest, StartAndStopMoveTheStateAndAuditEachTransition) {
  Corvelin core(config_, LineageVerifier::local());
  EXPECT_EQ(core.state(), LifecycleState::Created);

  ASSERT_TRUE(run(core.start()).has_value());
  EXPECT_EQ(core.state(), LifecycleState::Running);
  auto entries = audit(core);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].seq, 1u);
  const auto& started = std::get<audit_events::LifecycleTransition>(entries[0].event);
  EXPECT_EQ(started.from_state, "Starting");
  EXPECT_EQ(started.to_state, "Running");
  EXPECT_EQ(entries[0].category, AuditCategory::Lifecycle);
  EXPECT_EQ(entries[0].severity, AuditSeverity::Info);

  ASSERT_TRUE(run(core.stop()).has_value());
  EXPECT_EQ(core.state(), LifecycleState::Stopped);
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
  ASSERT_TRUE(run(core.start()).has_value());

  auto threats = run(core.detect());
  ASSERT_TRUE(threats.has_value());
  ASSERT_EQ(threats->size(), 2u);
  EXPECT_EQ((*threats)[0].source, "verifier-unavailable");
  EXPECT_EQ((*threats)[1].id.rfind("dos-", 0), 0u);
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 2u);
  // Detection acts on nothing.
  EXPECT_TRUE(core.defense().quarantine_snapshot().empty());
}

TEST_F(CorvelinTest, QuietPassLeavesTheCounterAlone) {
  config_.detection.dos_load_threshold = 1.0;  // the load is capped at 1.0: a busy test host adds nothing
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(run(core.start()).has_value());
  auto threats = run(core.detect());
  ASSERT_TRUE(threats.has_value());
  EXPECT_TRUE(threats->empty());
  EXPECT_EQ(core.metrics().snapshot().threats_detected, 0u);
}

TEST_F(CorvelinTest, EachScanCountsOnce) {
  Corvelin core(config_, LineageVerifier::local());
  ASSERT_TRUE(run(core.start()).has_value());
  for (std::uint64_t n = 1; n <= 2; ++n) {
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

  ASSERT_TRUE(run(core.start()).has_value());
  auto running = core.health_report();
  EXPECT_EQ(running.status, HealthStatus::healthy());
  EXPECT_TRUE(running.readiness);
  ASSERT_EQ(running.dependencies.size(), 2u);
  EXPECT_EQ(running.dependencies[0].name, "lineage-verifier");
  EXPECT_EQ(running.dependencies[0].status, HealthStatus::unhealthy("no lineage_id configured"));
  EXPECT_EQ(running.dependencies[1].name, "security-observer");
  EXPECT_EQ(running.dependencies[1].status, HealthStatus::healthy());

  Config quiet = config_;
  quiet.observability = false;
  quiet.lineage_id = "alpha";
  Corvelin degraded(quiet, LineageVerifier::local());
  ASSERT_TRUE(run(degraded.start()).has_value());
  auto report = degraded.health_report();
  EXPECT_EQ(report.status, HealthStatus::degraded("recon:true detector:true defense:true observer:false"));
  EXPECT_TRUE(report.readiness);
  EXPECT_EQ(report.dependencies[0].status, HealthStatus::healthy());
  EXPECT_EQ(report.dependencies[1].status, HealthStatus::unhealthy("disabled by config"));
}

TEST_F(CorvelinTest, DefenseStatusOfAnEmptyMap) {
  Corvelin core(config_, LineageVerifier::local());
  const Json status = core.defense_status_json();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["auto_response"], true);
  EXPECT_EQ(status["quarantined_count"], 0);
  EXPECT_TRUE(status["quarantined"].is_array() && status["quarantined"].empty());
}

TEST_F(CorvelinTest, BuildLogsComeInEngineOrder) {
  LogCapture capture("info");
  {
    Config skipped = config_;
    skipped.skip_synthetic_baseline = true;
    Corvelin core(skipped, LineageVerifier::local());
    ASSERT_TRUE(run(core.start()).has_value());
    EXPECT_TRUE(core.detector().profiler().try_read().value()->window().empty());
  }
  const auto bodies = capture.bodies();
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "INFO corvelin_core::threats: synthetic baseline skipped — profiler will learn from live traffic");
  EXPECT_EQ(bodies[1], "INFO corvelin_core: Corvelin starting...");
  EXPECT_EQ(bodies.back(), "INFO corvelin_core: Corvelin running (reconnaissance active)");

  capture.clear();
  Corvelin seeded(config_, LineageVerifier::local());
  EXPECT_EQ(capture.bodies().at(0), "INFO corvelin_core::threats::behavioral: Baseline established with 12 observations");
}

}  // namespace
}  // namespace corvelin::core
