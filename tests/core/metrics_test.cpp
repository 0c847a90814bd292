/*
 * Checks the security counters and their observer. A MetricsSnapshot copied out of SecurityMetrics
 * is rendered by security_metrics_to_json into JSON whose keys come out in alphabetical order.
 * Each atomic counter is read into its own snapshot field, and count_defense_action adds one
 * mitigation plus the effects of that action. Concurrent metric_add calls lose nothing.
 * SecurityObserver's start and stop only write log lines, and it shares the very counters it was
 * handed. Each test builds fresh counters, so no test depends on another having run.
 */
#include "core/observability/metrics.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "support/log_capture.hpp"
#include "core/observability/security_observer.hpp"

namespace corvelin::core {
namespace {

TEST(SecurityMetricsTest, JsonFormWithAndWithoutHttp) {
  // Pairs a snapshot with the exact compact text it must render to.
  struct Case {
    MetricsSnapshot snapshot;
    std::string_view json;
  };
  const WallTime t{1700000000, 123};
  // The snapshot fields in order, as the expected texts show, are threats detected, mitigated,
  // scans, quarantined, alerts, requests_screened, allows, warns, blocks, then last_updated. The
  // last case shows that the largest 64-bit value survives unrounded and that a time of exactly
  // zero is accepted.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, t},
       R"({"defense":{"alerts_sent":0,"connections_quarantined":0},)"
       R"("last_updated":{"nanos_since_epoch":123,"secs_since_epoch":1700000000},)"
       R"("scanning":{"performed":0},"threats":{"detected":0,"mitigated":0}})"},
      // "http" follows requests_screened alone, whatever the other http counters say.
      {{3, 2, 5, 1, 4, 0, 7, 8, 9, t},
       R"({"defense":{"alerts_sent":4,"connections_quarantined":1},)"
       R"("last_updated":{"nanos_since_epoch":123,"secs_since_epoch":1700000000},)"
       R"("scanning":{"performed":5},"threats":{"detected":3,"mitigated":2}})"},
      {{0, 0, 0, 0, 0, 1, 1, 0, 0, t},
       R"({"defense":{"alerts_sent":0,"connections_quarantined":0},)"
       R"("http":{"allows":1,"blocks":0,"requests_screened":1,"warns":0},)"
       R"("last_updated":{"nanos_since_epoch":123,"secs_since_epoch":1700000000},)"
       R"("scanning":{"performed":0},"threats":{"detected":0,"mitigated":0}})"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 18446744073709551615u, {0, 0}},
       R"({"defense":{"alerts_sent":5,"connections_quarantined":4},)"
       R"("http":{"allows":7,"blocks":18446744073709551615,"requests_screened":6,"warns":8},)"
       R"("last_updated":{"nanos_since_epoch":0,"secs_since_epoch":0},)"
       R"("scanning":{"performed":3},"threats":{"detected":1,"mitigated":2}})"},
  };
  for (const auto& c : cases) {
    auto written = security_metrics_to_json(c.snapshot);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(json::to_compact(*written), c.json);
  }

  // A time five seconds before zero refuses the whole snapshot rather than writing a negative
  // number.
  MetricsSnapshot early;
  early.last_updated = WallTime{-5, 0};
  auto failed = security_metrics_to_json(early);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "SystemTime must be later than UNIX_EPOCH");
}

TEST(SecurityMetricsTest, SnapshotReadsEachCounterIntoItsOwnField) {
  SecurityMetrics metrics;
  // Lists the counters in the same order as got and want below, so index i pairs each counter with
  // its field and expected value.
  std::atomic<std::uint64_t>* counters[] = {
      &metrics.threats_detected, &metrics.threats_mitigated, &metrics.scans_performed,
      &metrics.connections_quarantined, &metrics.alerts_sent, &metrics.requests_screened,
      &metrics.allows, &metrics.warns, &metrics.blocks,
  };
  // Counter i gets 10 + i, so each value tells its position. The one-argument call then adds one
  // more to warns, which is why warns (17 + 1) and blocks (18) both end at 18 by different routes.
  for (std::uint64_t i = 0; i < std::size(counters); ++i) metric_add(*counters[i], 10 + i);
  metric_add(metrics.warns);

  // The two readings bracket the snapshot, so last_updated must fall between them. Only whole
  // seconds are compared.
  const WallTime before = WallTime::now();
  const MetricsSnapshot s = metrics.snapshot();
  const WallTime after = WallTime::now();
  const std::uint64_t got[] = {s.threats_detected, s.threats_mitigated, s.scans_performed,
                               s.connections_quarantined, s.alerts_sent, s.requests_screened,
                               s.allows, s.warns, s.blocks};
  const std::uint64_t want[] = {10, 11, 12, 13, 14, 15, 16, 18, 18};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << "counter " << i;
  EXPECT_LE(before.secs, s.last_updated.secs);
  EXPECT_LE(s.last_updated.secs, after.secs);
}

TEST(SecurityMetricsTest, EachDefenseActionCountsAMitigationAndItsOwnEffects) {
  struct Case {
    DefenseAction action;
    std::uint64_t quarantined;
    std::uint64_t alerts;
  };
  // Block counts only the mitigation, with neither quarantine nor alert.
  const Case cases[] = {
      {DefenseAction::Quarantine, 1, 0},
      {DefenseAction::QuarantineAndAlert, 1, 1},
      {DefenseAction::MonitorAndAlert, 0, 1},
      {DefenseAction::Block, 0, 0},
  };
  for (const auto& c : cases) {
    // Fresh counters per case, so every count comes from this one action.
    SecurityMetrics metrics;
    count_defense_action(metrics, c.action);
    const auto s = metrics.snapshot();
    EXPECT_EQ(s.threats_mitigated, 1u) << fmt_defense_action(c.action);
    EXPECT_EQ(s.connections_quarantined, c.quarantined) << fmt_defense_action(c.action);
    EXPECT_EQ(s.alerts_sent, c.alerts) << fmt_defense_action(c.action);
    // The sum of the other three staying at zero shows the action touches nothing beyond its own
    // fields.
    EXPECT_EQ(s.threats_detected + s.scans_performed + s.requests_screened, 0u);
  }
}

TEST(SecurityMetricsTest, ConcurrentIncrementsLoseNoCount) {
  auto metrics = std::make_shared<SecurityMetrics>();
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  {
    // The jthreads join when this block ends, so the snapshot below sees every increment: 8 ×
    // 20000 = 160000 requests screened and twice that in threats detected.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&metrics] {
        for (int i = 0; i < kEach; ++i) {
          metric_add(metrics->requests_screened);
          metric_add(metrics->threats_detected, 2);
        }
      });
    }
  }
  const auto s = metrics->snapshot();
  EXPECT_EQ(s.requests_screened, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.threats_detected, std::uint64_t{kThreads} * kEach * 2);
}

class SecurityObserverTest : public ::testing::Test {
 protected:
  // Captures at debug level so the DEBUG start and stop lines are recorded.
  corvelin::testing::LogCapture logs{"debug"};
};

TEST_F(SecurityObserverTest, StartAndStopOnlyLog) {
  struct Case {
    bool enabled;
    std::string_view start_line;
  };
  const Case cases[] = {
      {true, "DEBUG corvelin_core::observability: Security observer starting\n"},
      {false, " INFO corvelin_core::observability: Security observer disabled by config\n"},
  };
  for (const auto& c : cases) {
    logs.clear();
    auto metrics = std::make_shared<SecurityMetrics>();
    // A disabled observer still starts and stops. It logs an INFO line about the config in place
    // of the DEBUG start line.
    SecurityObserver observer(metrics, c.enabled);
    EXPECT_EQ(observer.enabled(), c.enabled);
    EXPECT_TRUE(observer.start().has_value());
    EXPECT_TRUE(observer.stop().has_value());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(c.start_line)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("DEBUG corvelin_core::observability: Security observer stopping\n")) << lines[1];

    // The observer hands out the very counters it was given.
    metric_add(observer.metrics().scans_performed);
    EXPECT_EQ(metrics->scans_performed.load(), 1u);
    // The handle is the same shared pointer, not a copy of the counters.
    EXPECT_EQ(observer.metrics_handle(), metrics);
  }
}

}  // namespace
}  // namespace corvelin::core
