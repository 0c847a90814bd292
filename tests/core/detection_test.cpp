/*
 * Exercises ThreatDetector end to end. DetectorTest::build turns a Parts description into a
 * detector whose profiler window, start-time ConfigSnapshot, lineage verifier and host counters
 * the test controls, and pass() runs one detect() on the current thread. Load and process counts
 * come from two temporary files that tests rewrite between passes, so the state carried from pass
 * to pass can be driven step by step: the spawn reading, the RPC outcome ring and pending observed
 * paths. Threats are compared field by field through Shape and expect_shape, and log lines through
 * LogCapture. The concurrency tests spawn passes on a TaskRunner to show that pending paths are
 * counted once and that passes waiting on the spawn tracker leave worker threads free.
 */
#include "core/threats/detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/temp_file.hpp"

namespace corvelin::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using corvelin::testing::run_here;
using corvelin::testing::TempFile;
using Result = std::expected<std::vector<Threat>, CoreError>;
using Path = std::vector<std::uint8_t>;

// A lineage authority with a fixed answer that remembers what it was asked.
class FakeAuthority : public LineageAuthority {
 public:
  explicit FakeAuthority(std::expected<bool, CoreError> answer) : answer_(std::move(answer)) {}
  // verify is const, so the record of asked ids has to be a mutable member; each call appends the
  // id before returning the fixed answer, which lets tests check both the verdict path and that
  // the detector asked with its configured lineage id.
  Task<std::expected<bool, CoreError>> verify(std::string lineage_id) const override {
    asked.push_back(std::move(lineage_id));
    co_return answer_;
  }
  mutable std::vector<std::string> asked;

 private:
  std::expected<bool, CoreError> answer_;
};

// Stamps the observation with the current wall time and leaves the last field empty; tests vary
// only rate, volume and ports.
Observation observed(double rate, std::uint64_t volume, std::vector<std::uint16_t> ports) {
  return Observation{rate, volume, std::move(ports), WallTime::now(), std::nullopt};
}

// `zeros` observations at rate 0 and then one at `last`; with nothing else
// varying, the newest deviates on the connection rate alone.
std::vector<Observation> spike(std::size_t zeros, double last) {
  std::vector<Observation> w(zeros, observed(0.0, 0, {}));
  w.push_back(observed(last, 0, {}));
  return w;
}

// Left at its defaults this describes an enabled detector with the local verifier, no lineage id,
// no topology path, an empty window and a baseline derived from the same settings, so a default
// pass reports nothing.
struct Parts {
  DetectionSettings settings{};
  std::optional<std::string> lineage_id{};
  std::optional<Path> topology_path{};
  LineageVerifier verifier = LineageVerifier::local();
  bool enabled = true;
  std::vector<Observation> window{};
  std::optional<ConfigSnapshot> baseline{};  // default: agrees with the rest
};

class DetectorTest : public ::testing::Test {
 protected:
  // The starting readings are quiet: a first load field of 0.10, well under the level at which the
  // load test fires, and a process count of 1000 that the first spawn check records as its
  // reading.
  DetectorTest() : loadavg_("0.10 0.05 0.01 1/100 4242\n"), proc_stat_("processes 1000\n") {}

  std::unique_ptr<ThreatDetector> build(Parts s) {
    BehavioralProfiler profiler(2.5, 100, 10, 0);
    // An empty window leaves the profiler without observations, which the quiet-host test shows as
    // the 'Baseline not established' path.
    if (!s.window.empty()) profiler.observe(std::move(s.window));
    // Unless a test supplies one, the start snapshot is built from the same settings, lineage id
    // and topology presence that the detector gets, so the drift check has nothing to report.
    ConfigSnapshot baseline = s.baseline.value_or(
        ConfigSnapshot{"{features}", thresholds_text(s.settings), s.lineage_id, s.topology_path.has_value()});
    // The detector rereads these files on each pass rather than once at construction, as the load
    // and spawn tests show by rewriting them after build.
    return std::make_unique<ThreatDetector>(s.settings, s.lineage_id, s.topology_path, std::move(baseline),
                                            std::move(profiler), s.verifier, s.enabled,
                                            HostSources{proc_stat_.path(), loadavg_.path(), 1});
  }

  // gtest evaluates the streamed message only when the check fails, so error() is never called on
  // a success. A failed pass yields an empty list, so the caller's own expectations still run and
  // report.
  static std::vector<Threat> pass(const ThreatDetector& d) {
    auto r = run_here(d.detect());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(*r) : std::vector<Threat>{};
  }

  TempFile loadavg_;
  TempFile proc_stat_;
};

// Reduces threats to their type names so the order test can compare the sequence of checks without
// matching every field.
std::vector<std::string> kinds(const std::vector<Threat>& threats) {
  std::vector<std::string> out;
  for (const auto& t : threats) out.emplace_back(threat_type_name(t.threat_type));
  return out;
}

// What a threat says, without its clock readings.
struct Shape {
  std::string prefix;
  std::string type;  // debug form
  ThreatSeverity severity;
  double confidence;
  std::string source;
  std::string target;
  std::string description;
};

void expect_shape(const Threat& t, const Shape& s) {
  // An id is the prefix, a dash and exactly sixteen digits; the last expectation below reads those
  // digits as a number and requires it not to exceed detected_at in microseconds.
  EXPECT_TRUE(std::regex_match(t.id, std::regex(s.prefix + "-[0-9]{16}"))) << t.id;
  EXPECT_EQ(debug_threat_type(t.threat_type), s.type);
  EXPECT_EQ(t.severity, s.severity);
  // Confidence is compared within a few units in the last place rather than bit for bit.
  EXPECT_DOUBLE_EQ(t.confidence, s.confidence);
  EXPECT_EQ(t.source, s.source);
  EXPECT_EQ(t.target, s.target);
  EXPECT_EQ(t.description, s.description);
  EXPECT_LE(std::stoull(t.id.substr(t.id.rfind('-') + 1)), t.detected_at.micros_since_epoch());
}

TEST_F(DetectorTest, QuietHostGivesNothing) {
  corvelin::testing::LogCapture logs;
  auto d = build({});
  EXPECT_THAT(pass(*d), IsEmpty());
  EXPECT_THAT(pass(*d), IsEmpty());
  const std::string at = "DEBUG corvelin_core::threats::detection: ";
  const std::string genetic = at + "Genetic threat detection: no lineage_id configured";
  const std::string learning = at + "Baseline not established, learning normal behavior";
  // ElementsAre pins the whole log: each of the two passes emits exactly the no-lineage line and
  // then the learning line, with nothing else captured between them.
  EXPECT_THAT(logs.bodies(), ElementsAre(genetic, learning, genetic, learning));
}

TEST_F(DetectorTest, DisabledDetectorReturnsNothingAndLogsNothing) {
  corvelin::testing::LogCapture logs;
  // On an enabled detector the high load, the lineage id and the bulk-transfer window would each
  // raise a threat; disabled, none of them do.
  loadavg_.write("9.00 9 9 1/1 1\n");
  auto d = build({.lineage_id = "fam-1", .enabled = false, .window = {observed(100.0, 2000000, {22, 23})}});
  // Clearing after build drops anything logged during construction, so the empty-log expectation
  // covers detect() alone.
  logs.clear();
  EXPECT_THAT(pass(*d), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  // start() and stop() still log on a disabled detector, and the disabled notice takes the place
  // of the starting line.
  d->start();
  d->stop();
  EXPECT_THAT(logs.bodies(), ElementsAre("INFO corvelin_core::threats: Threat detection disabled by config",
                                         "DEBUG corvelin_core::threats: Threat detector stopping"));
  logs.clear();
  build({})->start();
  EXPECT_THAT(logs.bodies(), ElementsAre("DEBUG corvelin_core::threats: Threat detector starting"));
}

TEST_F(DetectorTest, NewestSeedEntryRaisesNothing) {
  // A window from synthetic_baseline raises no threat, so its newest entry triggers neither the
  // anomaly nor the network check.
  auto d = build({.window = synthetic_baseline(9750)});
  EXPECT_THAT(pass(*d), IsEmpty());
}

TEST_F(DetectorTest, GeneticCheckWithEachVerifierAnswer) {
  struct Case {
    const char* name;
    std::optional<std::expected<bool, CoreError>> answer;  // none: the local verifier
    std::vector<Shape> threats;
    std::string log;
  };
  const std::string local_error = "lineage verification error: no lineage authority available (local-only mode)";
  const Shape degraded_local{"genetic-degraded", R"(UnknownLineage { peer_id: "fam-1", lineage: None })",
                             ThreatSeverity::Medium, 0.5, "verifier-unavailable", "self",
                             "Lineage verifier unavailable (" + local_error +
                                 ") \u2014 unable to confirm family membership"};
  // The local verifier and a provider error both degrade to a Medium threat at 0.5 that carries
  // the error text. A true answer raises nothing, and a false one raises a Critical threat at 0.95
  // whose source is the lineage id.
  const Case cases[] = {
      {"local", std::nullopt, {degraded_local},
       "WARN corvelin_core::threats::detection: Lineage verifier unavailable: " + local_error +
           " \u2014 degraded genetic detection"},
      {"family", true, {}, "DEBUG corvelin_core::threats::detection: Lineage verification passed for fam-1"},
      {"not family", false,
       {{"genetic-lineage", R"(UnknownLineage { peer_id: "fam-1", lineage: None })", ThreatSeverity::Critical, 0.95,
         "fam-1", "self", "Lineage verification failed \u2014 identity 'fam-1' not recognized"}},
       "WARN corvelin_core::threats::detection: Lineage verification FAILED for fam-1"},
      {"provider error", std::unexpected(CoreError::integration("lineage provider unreachable: down")),
       {{"genetic-degraded", R"(UnknownLineage { peer_id: "fam-1", lineage: None })", ThreatSeverity::Medium, 0.5,
         "verifier-unavailable", "self",
         "Lineage verifier unavailable (integration error: lineage provider unreachable: down) \u2014 unable to "
         "confirm family membership"}},
       "WARN corvelin_core::threats::detection: Lineage verifier unavailable: integration error: lineage provider "
       "unreachable: down \u2014 degraded genetic detection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeAuthority> authority;
    Parts s{.lineage_id = "fam-1"};
    // Without an answer the Parts default, the local verifier, is kept, and there is no authority
    // to inspect.
    if (c.answer) {
      authority = std::make_shared<FakeAuthority>(*c.answer);
      s.verifier = LineageVerifier::remote(authority);
    }
    auto d = build(std::move(s));
    // Capture starts after build, and the first captured body must be the genetic check's line, so
    // that check logs before anything else in the pass.
    corvelin::testing::LogCapture logs;
    const auto threats = pass(*d);
    ASSERT_EQ(threats.size(), c.threats.size());
    for (std::size_t i = 0; i < threats.size(); ++i) expect_shape(threats[i], c.threats[i]);
    ASSERT_GE(logs.bodies().size(), 1u);
    EXPECT_EQ(logs.bodies()[0], c.log);
    if (authority) {
      // The remote verifier forwards the configured id exactly once per pass.
      EXPECT_THAT(authority->asked, ElementsAre("fam-1"));
    }
  }
}

TEST_F(DetectorTest, AnomalySeverityAtTheStrictBounds) {
  struct Case {
    const char* name;
    std::size_t zeros;  // the newest scores sqrt(zeros) exactly
    double high;
    double medium;
    ThreatSeverity expected;
    double confidence;
  };
  // Severity is High only when the deviation is strictly above the high bound, and Medium only
  // when it is strictly above the medium bound; an equal value falls to the next level down.
  const Case cases[] = {
      {"5.0 is not above 5.0", 25, 5.0, 3.0, ThreatSeverity::Medium, 1.0},
      {"5.0 above 4.9999", 25, 4.9999, 3.0, ThreatSeverity::High, 1.0},
      {"3.0 is not above 3.0", 9, 5.0, 3.0, ThreatSeverity::Low, 0.6},
      {"3.0 above 2.9999", 9, 5.0, 2.9999, ThreatSeverity::Medium, 0.6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts s;
    s.settings.anomaly_high_deviation = c.high;
    s.settings.anomaly_medium_deviation = c.medium;
    // With n zeros and a final rate of n+1, the window's mean is 1 and its population spread is
    // sqrt(n). For n = 25: mean 26/26 = 1, variance (25·1 + 625)/26 = 25, spread 5, and the newest
    // deviates by (26 − 1)/5 = 5.
    const double last = static_cast<double>(c.zeros + 1);
    s.window = spike(c.zeros, last);
    const auto threats = pass(*build(std::move(s)));
    ASSERT_EQ(threats.size(), 1u);
    // z is both the spread and the deviation: 5 for 25 zeros, 3 for 9.
    const std::string z = c.zeros == 25 ? "5" : "3";
    // Rates print with two decimals, so a rate of 26 reads 26.00 and the baseline reads 1.00±5.00.
    const std::string behavior = fmt::format("Unusual connection rate: {}.00/s (baseline: 1.00\u00b1{}.00)",
                                             static_cast<int>(last), z);
    const std::string type = fmt::format("BehaviorAnomaly {{ deviation: {}.0, behavior: \"{}\" }}", z, behavior);
    expect_shape(threats[0], {"anomaly", type, c.expected, c.confidence, "network", "local",
                              "Behavioral anomaly detected: " + behavior});
  }
}

TEST_F(DetectorTest, NetworkCheckOnTheNewestObservation) {
  struct Case {
    const char* name;
    Observation newest;
    std::vector<Shape> threats;
  };
  // A scan lists the sensitive ports in observed order with repeats kept, and it always ranks High
  // at 0.75.
  const auto scan = [](const std::string& list) {
    return Shape{"intrusion-portscan",
                 "IntrusionAttempt { attack_type: \"port-scan\", signature: \"sensitive-ports:" + list + "\" }",
                 ThreatSeverity::High, 0.75, "network", "local",
                 "Access to multiple sensitive ports detected: " + list};
  };
  const Shape exfil{"intrusion-exfil",
                    R"(IntrusionAttempt { attack_type: "data-exfiltration", signature: "high-volume-ratio:20000" })",
                    ThreatSeverity::Medium, 0.6, "network", "local",
                    "High traffic-to-connection ratio (20000) suggests bulk transfer"};
  // A scan needs two sensitive entries, even the same port twice, and non-sensitive ports such as
  // 80 are left out of its list. Exfiltration needs volume above 100000 and a volume-to-rate ratio
  // above 10000: 2000000/100 = 20000 fires, 1000000/100 = 10000 does not. A zero rate raises
  // nothing, and when both fire the scan comes first.
  const Case cases[] = {
      {"a port twice", observed(1.0, 10, {22, 22}), {scan("[22, 22]")}},
      {"one sensitive port", observed(1.0, 10, {22, 80}), {}},
      {"in observed order", observed(1.0, 10, {3389, 80, 22, 445}), {scan("[3389, 22, 445]")}},
      {"at the byte bound", observed(0.001, 100000, {}), {}},
      {"bulk transfer", observed(100.0, 2000000, {}), {exfil}},
      {"ratio at the bound", observed(100.0, 1000000, {}), {}},
      {"no connections", observed(0.0, 2000000, {}), {}},
      {"both", observed(100.0, 2000000, {22, 23}), {scan("[22, 23]"), exfil}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One observation: the baseline is not established, the network check runs anyway.
    const auto threats = pass(*build({.window = {c.newest}}));
    ASSERT_EQ(threats.size(), c.threats.size());
    for (std::size_t i = 0; i < threats.size(); ++i) expect_shape(threats[i], c.threats[i]);
  }
}

TEST_F(DetectorTest, DenialOfServiceAboveTheLoadThreshold) {
  auto d = build({});
  // A first field of 0.90, the dos value in the default thresholds text, raises nothing; 0.95
  // raises a High threat with the load shown as a percentage.
  loadavg_.write("0.90 0 0 1/1 1\n");
  EXPECT_THAT(pass(*d), IsEmpty());
  loadavg_.write("0.95 0 0 1/1 1\n");
  const auto threats = pass(*d);
  ASSERT_EQ(threats.size(), 1u);
  expect_shape(threats[0], {"dos", R"(DenialOfService { resource: "cpu", current_level: 0.95 })",
                            ThreatSeverity::High, 0.8, "unknown", "local", "High CPU usage detected: 95.0%"});
}

TEST_F(DetectorTest, SpawnRateMeasuredBetweenPasses) {
  // Only warn lines are captured, so the pass's two warnings make up the whole log.
  corvelin::testing::LogCapture logs("corvelin_core=warn");
  auto d = build({});
  EXPECT_THAT(pass(*d), IsEmpty());  // first reading
  // The count jumps by nearly 900 million between passes. Divided by the elapsed time that is far
  // above the 50/s threshold, but the exact rate depends on timing, so only bounds and formatting
  // are checked.
  proc_stat_.write("processes 900000000\n");
  const auto threats = pass(*d);
  ASSERT_EQ(threats.size(), 1u);
  const Threat& t = threats[0];
  const auto& spawn = std::get<threat_types::ProcessSpawnAnomaly>(t.threat_type);
  EXPECT_GT(spawn.rate, 50.0);
  EXPECT_EQ(spawn.threshold, 50.0);
  EXPECT_EQ(t.severity, ThreatSeverity::High);
  EXPECT_EQ(t.confidence, 0.85);
  EXPECT_EQ(t.source, "system");
  EXPECT_EQ(t.target, "local");
  EXPECT_TRUE(t.id.starts_with("spawn-rate-")) << t.id;
  // The description rounds the rate to one decimal, while the log line below uses its debug form.
  EXPECT_EQ(t.description, fmt::format("Process spawn rate {}/s exceeds threshold 50.0/s \u2014 possible crash-loop",
                                       text::fixed_f64(spawn.rate, 1)));
  EXPECT_THAT(logs.bodies(),
              ElementsAre(fmt::format("WARN corvelin_core::threats::detection: Anomalous process spawn rate detected "
                                      "rate={} threshold=50.0",
                                      text::debug_f64(spawn.rate)),
                          "WARN corvelin_core::threats: Detected 1 threats"));
}

TEST_F(DetectorTest, UnreadableProcessCounterDoesNotCountSinceBoot) {
  proc_stat_.remove();
  // With the counter file gone, the first pass has no reading and stores none.
  auto d = build({});
  EXPECT_THAT(pass(*d), IsEmpty());
  EXPECT_FALSE((*d->spawn_tracker().lock())->last_count.has_value());
  // The whole since-boot count appearing at once is a first reading, not a burst.
  proc_stat_.write("processes 900000000\n");
  EXPECT_THAT(pass(*d), IsEmpty());
  // The third pass sees the same count as the second, which gives a zero rate.
  EXPECT_THAT(pass(*d), IsEmpty());
}

TEST_F(DetectorTest, ConnectivityFromTheOutcomeRing) {
  struct Case {
    const char* name;
    std::vector<bool> outcomes;
    std::uint64_t window;
    std::optional<Shape> threat;
    std::string log;
  };
  // connectivity_window bounds a ring that keeps the newest outcomes. A pass needs at least three
  // outcomes and a failure rate strictly above 0.5, and a rate of 1.0 ranks Critical instead of
  // High. With window 5 the seven outcomes leave one success and four failures, 4/5 = 0.8; with
  // window 3 only the three successes remain.
  const Case cases[] = {
      {"two of three failed", {false, false, true}, 20,
       Shape{"connectivity",
             "ConnectivityAnomaly { failures: 2, successes: 1, failure_rate: 0.6666666666666666, threshold: 0.5 }",
             ThreatSeverity::High, 0.8, "infrastructure", "outbound-rpc",
             "Outbound RPC failure rate 67% (2 failures / 3 total) exceeds threshold 50% \u2014 possible q-lith "
             "layer failure"},
       "WARN corvelin_core::threats::detection: Connectivity anomaly: outbound RPC failure rate exceeds threshold "
       "failure_rate=0.6666666666666666 failures=2 successes=1 threshold=0.5"},
      {"all failed", {false, false, false}, 20,
       Shape{"connectivity", "ConnectivityAnomaly { failures: 3, successes: 0, failure_rate: 1.0, threshold: 0.5 }",
             ThreatSeverity::Critical, 0.8, "infrastructure", "outbound-rpc",
             "Outbound RPC failure rate 100% (3 failures / 3 total) exceeds threshold 50% \u2014 possible q-lith "
             "layer failure"},
       ""},
      {"too few outcomes", {false, false}, 20, std::nullopt, ""},
      {"half is not above half", {false, false, true, true}, 20, std::nullopt, ""},
      {"oldest dropped", {false, false, false, true, true, true}, 3, std::nullopt, ""},
      {"ring keeps the newest", {true, true, true, false, false, false, false}, 5,
       Shape{"connectivity", "ConnectivityAnomaly { failures: 4, successes: 1, failure_rate: 0.8, threshold: 0.5 }",
             ThreatSeverity::High, 0.8, "infrastructure", "outbound-rpc",
             "Outbound RPC failure rate 80% (4 failures / 5 total) exceeds threshold 50% \u2014 possible q-lith "
             "layer failure"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts s;
    s.settings.connectivity_window = c.window;
    auto d = build(std::move(s));
    for (const bool ok : c.outcomes) d->record_rpc_outcome(ok);
    // The ring never grows past the window, however many outcomes were recorded.
    EXPECT_EQ((*d->rpc_outcomes().lock())->size(), std::min<std::size_t>(c.outcomes.size(), c.window));
    corvelin::testing::LogCapture logs("corvelin_core::threats::detection=warn");
    const auto threats = pass(*d);
    ASSERT_EQ(threats.size(), c.threat ? 1u : 0u);
    if (!c.threat) continue;
    expect_shape(threats[0], *c.threat);
    // An empty expected log leaves the captured lines unchecked for that case.
    if (!c.log.empty()) {
      EXPECT_THAT(logs.bodies(), ElementsAre(c.log));
    }
  }
}

TEST_F(DetectorTest, BrokenOutcomeRingOnlySkipsConnectivity) {
  auto d = build({});
  for (int i = 0; i < 3; ++i) d->record_rpc_outcome(false);
  // A poisoned ring makes recording drop outcomes and makes the pass skip connectivity without
  // failing, unlike the poisoned tracker and path list in BrokenLocksFailThePass.
  d->rpc_outcomes().poison();
  d->record_rpc_outcome(false);  // silently dropped
  EXPECT_THAT(pass(*d), IsEmpty());
}

TEST(TopologyPathTest, ComparesWithTheConfiguredPath) {
  struct Case {
    Path expected;
    Path observed;
    Path bypassed;
    bool valid;
  };
  // Bypassed layers are the expected entries missing from the observed path, duplicates kept: {5,
  // 1, 5} against {1} gives {5, 5}. The check is valid only when the observed path equals the
  // expected one, so a reversed or extended path is invalid with nothing bypassed.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, {}, true},
      {{1, 2, 3}, {1, 3}, {2}, false},
      {{1, 2, 3}, {3, 2, 1}, {}, false},
      {{1, 2, 3}, {1, 2, 3, 4}, {}, false},
      {{1, 2, 3}, {}, {1, 2, 3}, false},
      {{5, 1, 5}, {1}, {5, 5}, false},
      {{}, {7}, {}, false},
      {{}, {}, {}, true},
  };
  for (const auto& c : cases) {
    const auto check = check_topology_path(c.expected, c.observed);
    EXPECT_EQ(check.expected_path, c.expected);
    EXPECT_EQ(check.actual_path, c.observed);
    EXPECT_EQ(check.bypassed_layers, c.bypassed);
    EXPECT_EQ(check.valid, c.valid);
  }
}

TEST_F(DetectorTest, TopologyConsumesObservedPaths) {
  auto d = build({.topology_path = Path{1, 2, 3}});
  d->append_observed_path({1, 3});
  d->append_observed_path({1, 2, 3});
  d->append_observed_path({3, 2, 1});
  const auto threats = pass(*d);
  // Only the two paths that differ from {1, 2, 3} are reported, in append order: High when a layer
  // was bypassed, Medium when every layer is present but out of order.
  ASSERT_EQ(threats.size(), 2u);
  expect_shape(threats[0],
               {"topology-violation",
                "TopologyViolation { expected_path: [1, 2, 3], actual_path: [1, 3], bypassed_layers: [2] }",
                ThreatSeverity::High, 0.9, "transport", "local", "Connection bypassed layers [2]"});
  expect_shape(threats[1],
               {"topology-violation",
                "TopologyViolation { expected_path: [1, 2, 3], actual_path: [3, 2, 1], bypassed_layers: [] }",
                ThreatSeverity::Medium, 0.9, "transport", "local", "Connection bypassed layers []"});
  // Each path is examined once.
  EXPECT_TRUE((*d->observed_paths().lock())->empty());
  // The first pass drained the list, so a second pass finds nothing.
  EXPECT_THAT(pass(*d), IsEmpty());

  // Without a configured path nothing is examined; pending paths stay bounded.
  auto plain = build({});
  // These are MAX_PENDING_PATHS + 1 appends starting at {0}. The oldest, {0}, is dropped to keep
  // the list at its cap, and the pass leaves the rest in place.
  for (std::size_t i = 0; i <= MAX_PENDING_PATHS; ++i) plain->append_observed_path({static_cast<std::uint8_t>(i)});
  EXPECT_THAT(pass(*plain), IsEmpty());
  const auto pending = plain->observed_paths().lock();
  ASSERT_EQ((*pending)->size(), MAX_PENDING_PATHS);
  EXPECT_EQ((*pending)->front(), Path{1});
}

// Appends a bypassing path before each of its passes; counts the topology
// threats its passes report.
Task<std::size_t> append_and_detect(const ThreatDetector& d, int rounds) {
  // A failed pass ends the loop with 0, so the total falls short and the test fails on the count.
  std::size_t found = 0;
  for (int i = 0; i < rounds; ++i) {
    // Another worker's pass may consume this path first, so each worker's count varies, but some
    // pass counts every appended path.
    d.append_observed_path({1, 3});
    auto r = co_await d.detect();
    if (!r) co_return 0;
    for (const auto& t : *r) found += std::holds_alternative<threat_types::TopologyViolation>(t.threat_type);
  }
  co_return found;
}

Task<std::size_t> concurrent_passes(const ThreatDetector& d, int workers, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<std::size_t>> handles;
  // All tasks share one executor and one detector; a task that fails to join adds 0.
  for (int i = 0; i < workers; ++i) handles.push_back(rt::spawn_joinable(ex, append_and_detect(d, rounds), "pass"));
  std::size_t found = 0;
  for (auto& h : handles) found += (co_await h.join()).value_or(0);
  co_return found;
}

TEST_F(DetectorTest, ConcurrentPassesExamineEachPathOnce) {
  auto d = build({.topology_path = Path{1, 2, 3}});
  corvelin::testing::TaskRunner runner;
  // 8 workers × 25 rounds append 200 bypassing paths. Exactly 200 violations means none was lost
  // or reported twice, and because each append is followed by its worker's own pass, nothing is
  // left pending.
  EXPECT_EQ(runner.run(concurrent_passes(*d, 8, 25)), 200u);
  EXPECT_TRUE((*d->observed_paths().lock())->empty());
}

TEST_F(DetectorTest, DriftFromTheStartSnapshot) {
  Parts s;
  // The snapshot disagrees with the running detector on lineage id, topology presence and
  // thresholds text, but not on features.
  s.baseline = ConfigSnapshot{"{features}", "sigma=9.99;dos=0.90;genetic=0.95", "old-family", true};
  const auto threats = pass(*build(std::move(s)));
  // Drift threats come in the order lineage_id, topology_configured, thresholds. The lineage
  // change ranks High and the others Medium, each at 0.85, with the snapshot's value as expected
  // and the detector's as observed.
  ASSERT_EQ(threats.size(), 3u);
  const auto drift = [](std::string component, std::string expected, std::string observed, ThreatSeverity sev) {
    return Shape{"drift-" + component,
                 fmt::format("ConfigurationDrift {{ component: \"{}\", expected: \"{}\", observed: \"{}\" }}",
                             component, expected, observed),
                 sev, 0.85, "config", "self", "Configuration drift detected in '" + component + "'"};
  };
  expect_shape(threats[0], drift("lineage_id", R"(Some(\"old-family\"))", "None", ThreatSeverity::High));
  expect_shape(threats[1], drift("topology_configured", "true", "false", ThreatSeverity::Medium));
  expect_shape(threats[2], drift("thresholds", "sigma=9.99;dos=0.90;genetic=0.95", "sigma=2.50;dos=0.90;genetic=0.95",
                                 ThreatSeverity::Medium));
}

TEST_F(DetectorTest, ChecksRunInOrder) {
  corvelin::testing::LogCapture logs("corvelin_core::threats=warn");
  // The window spikes on rate. The newest observation also gets sensitive ports and a volume whose
  // ratio to the rate, 2600000/26 = 100000, is above the exfiltration level. The baseline differs
  // only in its thresholds text.
  Parts s{.lineage_id = "fam-1", .topology_path = Path{1, 2, 3}, .window = spike(25, 26.0)};
  s.window.back().ports_accessed = {22, 23};
  s.window.back().traffic_volume = 2600000;
  s.baseline = ConfigSnapshot{"{features}", "other", "fam-1", true};
  auto d = build(std::move(s));
  // The first pass already reports several threats; it runs here to record the spawn count of
  // 1000.
  EXPECT_THAT(pass(*d), ::testing::SizeIs(::testing::Ge(4u)));  // first spawn reading
  proc_stat_.write("processes 900000000\n");
  loadavg_.write("1.00 0 0 1/1 1\n");
  for (int i = 0; i < 3; ++i) d->record_rpc_outcome(false);
  d->append_observed_path({1, 3});
  logs.clear();
  const auto threats = pass(*d);
  // Each of the eight checks now reports, and the list follows the check order: genetic, anomaly,
  // network, load, spawn, connectivity, topology, drift, with the summary log last.
  EXPECT_THAT(kinds(threats), ElementsAre("UnknownLineage", "BehaviorAnomaly", "BehaviorAnomaly", "BehaviorAnomaly",
                                          "IntrusionAttempt", "IntrusionAttempt", "DenialOfService",
                                          "ProcessSpawnAnomaly", "ConnectivityAnomaly", "TopologyViolation",
                                          "ConfigurationDrift"));
  ASSERT_FALSE(logs.bodies().empty());
  EXPECT_EQ(logs.bodies().back(), "WARN corvelin_core::threats: Detected 11 threats");
}

Task<void> count_probe(std::atomic<std::size_t>& probes) {
  // Each probe that runs shows that a worker picked up new work.
  ++probes;
  co_return;
}

Task<std::vector<Result>> join_all(std::vector<rt::JoinHandle<Result>> handles) {
  std::vector<Result> out;
  // Results keep spawn order, and a failed join becomes an internal error, so the assertions below
  // report it instead of losing a pass.
  for (auto& h : handles) {
    auto joined = co_await h.join();
    out.push_back(joined ? std::move(*joined) : std::unexpected(CoreError::internal("pass failed")));
  }
  co_return out;
}

TEST_F(DetectorTest, PassesMeetingAtTheSpawnCheckShareOneReadingWithoutHoldingThreads) {
  // The reading pass may hold its worker, so a second worker is needed to see the others stay
  // free.
  const std::size_t workers = rt::available_cpus();  // the runtime's worker count
  if (workers < 2) GTEST_SKIP() << "needs two workers";
  auto d = build({});
  EXPECT_THAT(pass(*d), IsEmpty());  // the first reading, 1000
  proc_stat_.write("processes 900000000\n");

  corvelin::testing::TaskRunner runner;
  std::vector<rt::JoinHandle<Result>> passes;
  std::atomic<std::size_t> probes{0};
  {
    // The first pass takes the reading and waits for the tracker on its
    // worker; the others, spread over the other workers, must wait without a
    // thread, so those workers stay free for other work.
    auto held = d->spawn_tracker().lock();
    // While this lock is held, each pass stalls at the spawn check until the block ends and
    // releases it.
    ASSERT_TRUE(held.has_value());
    const auto reader = rt::next_worker(runner.executor());
    passes.push_back(rt::spawn_joinable(reader, d->detect(), "pass"));
    // The pauses let the first pass reach the tracker before the others start, and let all of them
    // reach it before the probes are sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t i = 0; i < workers * 4; ++i) {
      auto ex = rt::next_worker(runner.executor());
      // The reader's worker is skipped so that waiting passes land only on the other workers.
      if (ex == reader) ex = rt::next_worker(runner.executor());
      passes.push_back(rt::spawn_joinable(ex, d->detect(), "pass"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < workers; ++i) rt::spawn(rt::next_worker(runner.executor()), count_probe(probes), "probe");
    // The wait is bounded at 500 × 10 ms. workers − 1 probes are enough because the reader's
    // worker may still be occupied.
    for (int i = 0; i < 500 && probes < workers - 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(probes, workers - 1) << "workers are held by waiting passes";
  }
  // Each waiting pass takes the one reading's rate, so each sees the burst.
  for (const auto& r : runner.run(join_all(std::move(passes)))) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_THAT(kinds(*r), ElementsAre("ProcessSpawnAnomaly"));
  }
  // The shared reading is the new count, taken once for all the passes.
  EXPECT_EQ((*d->spawn_tracker().lock())->last_count, 900000000u);
  runner.shutdown();
}

TEST_F(DetectorTest, BrokenLocksFailThePass) {
  corvelin::testing::LogCapture logs("corvelin_core::threats=warn");
  // Earlier checks found a threat; the failure discards it.
  auto d = build({.lineage_id = "fam-1"});
  // A poisoned spawn tracker fails the whole pass with an Internal error and discards the
  // degraded-lineage threat found earlier, so no 'Detected' summary is logged.
  d->spawn_tracker().poison();
  logs.clear();
  auto r = run_here(d->detect());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(r.error().message(), "spawn_tracker lock poisoned");
  for (const auto& line : logs.bodies()) EXPECT_EQ(line.find("Detected"), std::string::npos) << line;

  auto topo = build({.topology_path = Path{1}});
  // With a topology path configured, the poisoned list fails the pass with an internal error.
  topo->observed_paths().poison();
  topo->append_observed_path({1});  // silently dropped
  r = run_here(topo->detect());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "internal error: observed_paths lock poisoned");
  // The spawn reading taken before the failure stays.
  EXPECT_EQ((*topo->spawn_tracker().lock())->last_count, 1000u);

  // Without a configured path the list is never taken.
  auto plain = build({});
  plain->observed_paths().poison();
  EXPECT_THAT(pass(*plain), IsEmpty());
}

}  // namespace
}  // namespace corvelin::core
