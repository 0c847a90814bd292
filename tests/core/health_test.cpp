/*
 * Checks how health reports and statuses are built and turned into JSON. A new HealthReport has
 * liveness true, readiness false and status Unknown; with_status and with_dependency return a
 * changed report, and readiness follows the status. Timestamps come from the wall clock, so the
 * tests either check them for being recent and erase them before an exact string comparison, or
 * set them to fixed values. The expected strings show object keys in sorted order and each status
 * as either a bare name or an object with a reason.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "common/wall_time.hpp"
#include "core/health.hpp"

namespace corvelin::core {
namespace {

// True when `d` lies within a few seconds of the wall clock now.
bool is_recent(const Json& d) {
  const auto now = static_cast<std::uint64_t>(WallTime::now().secs);
  const auto secs = d.at("secs").get<std::uint64_t>();
  // Accepts a stamp up to five seconds behind now and rejects future seconds or nanos of a full
  // second or more, e.g. with now at 100, secs 95 passes while 94 and 101 fail.
  return d.at("nanos").get<std::uint64_t>() < 1'000'000'000u && secs <= now && secs + 5 >= now;
}

TEST(HealthReportTest, NewReportAsJson) {
  // make stamps the report from the clock; the stamp is checked, then removed so the rest can be
  // compared exactly.
  Json j = health_report_to_json(HealthReport::make("Corvelin"));
  EXPECT_TRUE(is_recent(j.at("timestamp"))) << json::to_compact(j);
  j.erase("timestamp");
  EXPECT_EQ(json::to_compact(j),
            R"({"dependencies":[],"details":{},"liveness":true,"name":"Corvelin","readiness":false,)"
            R"("status":"Unknown","version":"0.2.18"})");
}

TEST(HealthReportTest, ReadinessFollowsTheStatusAndLivenessStays) {
  struct Case {
    HealthStatus status;
    bool ready;
  };
  const Case cases[] = {
      {HealthStatus::healthy(), true},
      {HealthStatus::degraded("x"), true},
      {HealthStatus::unhealthy("y"), false},
      {HealthStatus::unknown(), false},
  };
  HealthReport report("Corvelin");
  for (const auto& tc : cases) {
    // The report is moved in and the result assigned back; readiness comes out true only for
    // Healthy and Degraded, while liveness never changes.
    report = std::move(report).with_status(tc.status);
    EXPECT_EQ(report.status, tc.status);
    EXPECT_EQ(report.readiness, tc.ready) << health_status_name(tc.status);
    EXPECT_TRUE(report.liveness);
  }
  // Degraded then Unhealthy: ready, then not again.
  report = std::move(report).with_status(HealthStatus::degraded("x"));
  EXPECT_TRUE(report.readiness);
  report = std::move(report).with_status(HealthStatus::unhealthy("z"));
  EXPECT_FALSE(report.readiness);
}

TEST(HealthReportTest, BuildingFromACopyLeavesTheOriginal) {
  const HealthReport base("Corvelin");
  // Called on a const object, the builders work on a copy, so base keeps Unknown status and no
  // dependencies.
  const HealthReport changed =
      base.with_status(HealthStatus::healthy()).with_dependency(DependencyHealth::healthy("a", "t"));
  EXPECT_EQ(base.status, HealthStatus::unknown());
  EXPECT_TRUE(base.dependencies.empty());
  EXPECT_TRUE(changed.readiness);
  EXPECT_EQ(changed.dependencies.size(), 1u);
}

TEST(HealthStatusTest, JsonForms) {
  const std::pair<HealthStatus, std::string_view> cases[] = {
      {HealthStatus::healthy(), R"({"status":"Healthy"})"},
      {HealthStatus::unknown(), R"({"status":"Unknown"})"},
      {HealthStatus::degraded("slow \"disk\""), R"({"status":{"Degraded":{"reason":"slow \"disk\""}}})"},
      {HealthStatus::unhealthy(""), R"({"status":{"Unhealthy":{"reason":""}}})"},
  };
  for (const auto& [status, text] : cases) {
    Json obj = Json::object();
    // Adds a "status" key to the object; a status with a reason becomes a one-key object whose
    // reason is escaped and kept even when empty.
    json_field_health_status(obj, status);
    EXPECT_EQ(json::to_compact(obj), text);
  }
}

TEST(HealthReportTest, DependenciesKeepTheirOrderAndForm) {
  const HealthReport report = HealthReport::make("Corvelin")
                                  .with_dependency(DependencyHealth::healthy("lineage", "genetic"))
                                  .with_dependency(DependencyHealth::unhealthy("detector", "engine", "down"))
                                  .with_dependency(DependencyHealth::healthy("z", "y"));
  // healthy() leaves latency unset, which serialises as null.
  EXPECT_FALSE(report.dependencies[0].latency_ms);
  Json deps = health_report_to_json(report).at("dependencies");
  ASSERT_EQ(deps.size(), 3u);
  // Iterating by reference lets each last_check be erased in place before the array is compared as
  // text.
  for (auto& d : deps) {
    EXPECT_TRUE(is_recent(d.at("last_check"))) << json::to_compact(d);
    d.erase("last_check");
  }
  // Dependencies keep their insertion order rather than being sorted by name.
  EXPECT_EQ(json::to_compact(deps),
            R"([{"dependency_type":"genetic","latency_ms":null,"name":"lineage","status":"Healthy"},)"
            R"({"dependency_type":"engine","latency_ms":null,"name":"detector",)"
            R"("status":{"Unhealthy":{"reason":"down"}}},)"
            R"({"dependency_type":"y","latency_ms":null,"name":"z","status":"Healthy"}])");
}

TEST(HealthReportTest, FullFormWithFixedTimes) {
  HealthReport report = HealthReport::make("svc").with_status(HealthStatus::degraded("r"));
  report.timestamp = Duration{};  // what a clock before 1970 gives
  DependencyHealth dep = DependencyHealth::healthy("d", "t");
  // Fixed check time and latency serialise as a secs/nanos object and a plain number.
  dep.last_check = Duration{12, 345};
  dep.latency_ms = 7;
  report = std::move(report).with_dependency(std::move(dep));
  // details is filled b before a but is expected in key order.
  report.details = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(json::to_compact(health_report_to_json(report)),
            R"({"dependencies":[{"dependency_type":"t","last_check":{"nanos":345,"secs":12},"latency_ms":7,)"
            R"("name":"d","status":"Healthy"}],"details":{"a":"1","b":"2"},"liveness":true,"name":"svc",)"
            R"("readiness":true,"status":{"Degraded":{"reason":"r"}},"timestamp":{"nanos":0,"secs":0},)"
            R"("version":"0.2.18"})");
}

}  // namespace
}  // namespace corvelin::core
