/*
 * Exercises the behavioral baseline. synthetic_baseline supplies twelve fixed seed observations.
 * BehavioralProfiler keeps a bounded window of observations and reports a mean and a population
 * deviation for each dimension. check_behavioral_deviation and check_http_deviation turn an
 * observation's distance from those statistics into BehaviorDeviation entries, each with a text, a
 * score and a confidence. The helpers build each profiler fresh with the arguments (2.5, window
 * size, minimum observations, port), so no state passes between cases, and log output is read
 * through LogCapture.
 */
#include "core/threats/behavioral.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvelin::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stamps each observation with the current wall time, unlike the seed entries, which all share one
// timestamp.
Observation obs(double rate, std::uint64_t volume, std::vector<std::uint16_t> ports,
                std::optional<HttpObservation> http = std::nullopt) {
  return Observation{rate, volume, std::move(ports), WallTime::now(), http};
}

// Fills only the request rate, the path count and the 4xx rate. The other HttpObservation fields
// stay zero in every observation these tests build.
HttpObservation http(double request_rate, std::uint32_t paths, double error_4xx) {
  return HttpObservation{request_rate, error_4xx, 0.0, paths, 0, 0};
}

// Window 100 and minimum 10, fed one batch of the twelve synthetic observations. That batch
// crosses the minimum, so the result already counts as established.
BehavioralProfiler seeded(std::uint16_t port = 0) {
  BehavioralProfiler p(2.5, 100, 10, port);
  p.observe(synthetic_baseline(port));
  return p;
}

// Twelve entries alternating between two values in every dimension, each
// with an HTTP part: means 2.5, 1500, 1.5 ports, 11 req/s, 5 paths, 2 % 4xx.
BehavioralProfiler http_window() {
  BehavioralProfiler p(2.5, 100, 10, 0);
  std::vector<Observation> batch;
  // Each dimension alternates between two values a and b, so its population deviation is |a-b|/2:
  // rate 0.5, volume 500, ports 0.5, request rate 1, paths 1 and 4xx 0.01.
  for (int i = 0; i < 12; ++i) {
    const bool odd = i % 2 == 1;
    batch.push_back(obs(odd ? 3.0 : 2.0, odd ? 2000 : 1000, odd ? std::vector<std::uint16_t>{80, 443}
                                                                 : std::vector<std::uint16_t>{80},
                        http(odd ? 12.0 : 10.0, odd ? 6 : 4, odd ? 0.03 : 0.01)));
  }
  p.observe(std::move(batch));
  return p;
}

// Twelve identical entries with no HTTP part. Every network deviation is exactly 0, and the HTTP
// statistics are absent.
BehavioralProfiler flat_window() {
  BehavioralProfiler p(2.5, 100, 10, 0);
  p.observe(std::vector<Observation>(12, obs(2.0, 1000, {80})));
  return p;
}

// Keeps the texts in the order the check returned them, so comparing the vectors also checks the
// order of the dimensions.
std::vector<std::string> behaviors(const std::vector<BehaviorDeviation>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.behavior);
  return out;
}

TEST(SyntheticBaselineTest, TwelveFixedObservationsOnThePort) {
  // Twelve entries give a rate mean of 44.4/12 = 3.7. The port counts are eight 1s and four 2s, so
  // the port mean is 16/12.
  const auto base = synthetic_baseline(8080);
  ASSERT_EQ(base.size(), 12u);
  using P = std::vector<std::uint16_t>;
  const std::vector<std::tuple<double, std::uint64_t, P>> expected = {
      {3.2, 2048, P{8080}}, {2.8, 1536, P{8080, 0}}, {4.1, 3072, P{8080}}, {3.5, 2560, P{8080, 0}},
      {5.0, 4096, P{8080}}, {2.1, 1024, P{0}},       {4.8, 3584, P{8080, 0}}, {3.9, 2816, P{8080}},
      {2.5, 1280, P{0}},    {4.3, 3328, P{8080}},    {3.0, 2048, P{8080, 0}}, {5.2, 4352, P{8080}},
  };
  for (std::size_t i = 0; i < base.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base[i].connection_rate, std::get<0>(expected[i]));
    EXPECT_EQ(base[i].traffic_volume, std::get<1>(expected[i]));
    EXPECT_EQ(base[i].ports_accessed, std::get<2>(expected[i]));
    EXPECT_FALSE(base[i].http.has_value());
    EXPECT_EQ(base[i].timestamp, base[0].timestamp);
  }
  // Port 0 stands for the default port.
  const auto zero = synthetic_baseline(0);
  const auto fixed = synthetic_baseline(SYNTHETIC_BASELINE_PORT);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(zero[i].ports_accessed, fixed[i].ports_accessed);
    EXPECT_EQ(zero[i].connection_rate, fixed[i].connection_rate);
  }
  // Port 0 resolves to SYNTHETIC_BASELINE_PORT, which the second entry shows as 9750.
  EXPECT_THAT(zero[1].ports_accessed, ElementsAre(9750, 0));
}

TEST(BehavioralProfilerTest, ObserveTrimsOnceAfterTheBatchAndLogsWhenEstablished) {
  corvelin::testing::LogCapture logs;
  BehavioralProfiler p(2.5, 100, 10, 0);
  // One observation is below the minimum of 10, so no establishment line is logged.
  p.observe({obs(1.0, 1, {})});
  EXPECT_THAT(logs.lines(), IsEmpty());

  std::vector<Observation> batch;
  // With the earlier entry there are 151 observations in all. The window keeps the last 100, so
  // the lone 1.0 and batch values 0 through 49 are dropped, and 50 ends up at the front.
  for (int i = 0; i < 150; ++i) batch.push_back(obs(i, 0, {}));
  p.observe(std::move(batch));
  ASSERT_EQ(p.window().size(), 100u);
  EXPECT_EQ(p.window().front().connection_rate, 50.0);
  EXPECT_EQ(p.window().back().connection_rate, 149.0);

  // An empty batch still logs, because the window is already established. That gives the second,
  // identical line.
  p.observe({});
  EXPECT_EQ(p.window().size(), 100u);
  EXPECT_THAT(logs.bodies(),
              ElementsAre("INFO corvelin_core::threats::behavioral: Baseline established with 100 observations",
                          "INFO corvelin_core::threats::behavioral: Baseline established with 100 observations"));

  // A single feed trims the same way and writes no line.
  logs.clear();
  // One more entry pushes out the front value 50, so the window now starts at 51 and stays at size
  // 100.
  p.observe_one(obs(500.0, 0, {}));
  EXPECT_EQ(p.window().size(), 100u);
  EXPECT_EQ(p.window().front().connection_rate, 51.0);
  EXPECT_EQ(p.window().back().connection_rate, 500.0);
  EXPECT_THAT(logs.lines(), IsEmpty());

  p.clear();
  EXPECT_TRUE(p.window().empty());
  EXPECT_FALSE(p.established());
}

TEST(BehavioralProfilerTest, SeedingLogsTwelveAndWindowZeroKeepsNothing) {
  corvelin::testing::LogCapture logs;
  const auto p = seeded();
  EXPECT_TRUE(p.established());
  EXPECT_THAT(logs.bodies(),
              ElementsAre("INFO corvelin_core::threats::behavioral: Baseline established with 12 observations"));

  // Window size 0 means trimming leaves nothing after each feed, including after the twelve seed
  // entries.
  BehavioralProfiler empty(2.5, 0, 10, 0);
  empty.observe(synthetic_baseline(0));
  empty.observe_one(obs(1.0, 1, {}));
  EXPECT_TRUE(empty.window().empty());
}

TEST(BehavioralProfilerTest, StatsArePopulationFormAndAbsentWithoutData) {
  const auto p = seeded();
  const auto rate = p.stats(BaselineDimension::ConnectionRate);
  ASSERT_TRUE(rate.has_value());
  EXPECT_NEAR(rate->mean, 3.7, 1e-12);
  // Population form divides by n = 12 rather than 11.
  EXPECT_NEAR(rate->std_dev, 0.9703951085339729, 1e-12);
  EXPECT_FALSE(p.stats(BaselineDimension::HttpRequestRate).has_value());
  // Equal values give a deviation of exactly 0, not a rounding residue.
  EXPECT_EQ(flat_window().stats(BaselineDimension::ConnectionRate)->std_dev, 0.0);
  EXPECT_EQ(http_window().stats(BaselineDimension::HttpPathDiversity)->mean, 5.0);
}

TEST(BehavioralDeviationTest, DimensionsAndTheirTexts) {
  struct Case {
    const char* name;
    BehavioralProfiler profiler;
    Observation x;
    std::vector<std::string> expected;
  };
  const HttpObservation wild = http(20.0, 9, 0.5);
  // Seed statistics: volume mean 31744/12 ≈ 2645 with deviation ≈ 1042, and ports 1.33 with
  // deviation sqrt(2/9) ≈ 0.47. Seed entry 12 scores only (5.2-3.7)/0.97 ≈ 1.55 on rate, which
  // stays under 2.5. Rate prints two decimals, volume whole bytes, ports and HTTP values one
  // decimal, and the 4xx rate as a percentage.
  const Case cases[] = {
      {"seed entry 1", seeded(), obs(3.2, 2048, {9750}), {}},
      {"seed entry 12", seeded(), obs(5.2, 4352, {9750}), {}},
      {"rate", seeded(), obs(50.0, 2048, {9750}), {"Unusual connection rate: 50.00/s (baseline: 3.70\u00b10.97)"}},
      {"volume", seeded(), obs(3.2, 100000, {9750}),
       {"Unusual traffic volume: 100000 B/s (baseline: 2645\u00b11042)"}},
      // Repeated ports count each time.
      {"ports", seeded(), obs(3.2, 2048, {22, 22, 22}), {"Unusual port diversity: 3 ports (baseline: 1.3\u00b10.5)"}},
      {"all three", seeded(), obs(50.0, 100000, {1, 2, 3, 4, 5}),
       {"Unusual connection rate: 50.00/s (baseline: 3.70\u00b10.97)",
        "Unusual traffic volume: 100000 B/s (baseline: 2645\u00b11042)",
        "Unusual port diversity: 5 ports (baseline: 1.3\u00b10.5)"}},
      {"http against a window without http", seeded(), obs(50.0, 2048, {9750}, wild),
       {"Unusual connection rate: 50.00/s (baseline: 3.70\u00b10.97)"}},
      {"http dimensions", http_window(), obs(2.5, 1500, {80}, wild),
       {"Unusual HTTP request rate: 20.0/s (baseline: 11.0\u00b11.0)",
        "Unusual HTTP path diversity: 9 paths (baseline: 5.0\u00b11.0)",
        "Unusual HTTP 4xx error rate: 50.0% (baseline: 2.0%\u00b11.0%)"}},
      {"ordinary http", http_window(), obs(2.5, 1500, {80}, http(11.0, 5, 0.02)), {}},
      {"no http part is never scored on http", http_window(), obs(2.5, 1500, {80}), {}},
      {"flat window, other value", flat_window(), obs(3.0, 1000, {80}),
       {"Unusual connection rate: 3.00/s (baseline: 2.00\u00b10.00)"}},
      {"flat window, same value", flat_window(), obs(2.0, 1000, {80}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(behaviors(check_behavioral_deviation(c.profiler, c.x)), c.expected);
  }
}

TEST(BehavioralDeviationTest, ScoreAndConfidence) {
  const auto rate = check_behavioral_deviation(seeded(), obs(50.0, 2048, {9750}));
  ASSERT_EQ(rate.size(), 1u);
  // (50 - 3.7) / 0.9704 ≈ 47.71. Confidence reads 1.0 even though 47.71/5 would be far above it.
  EXPECT_NEAR(rate[0].deviation, 47.7125, 1e-3);
  EXPECT_EQ(rate[0].confidence, 1.0);

  // z = 3.54 against sigma 2.5: confidence z / 5.
  const auto ports = check_behavioral_deviation(seeded(), obs(3.2, 2048, {22, 22, 22}));
  ASSERT_EQ(ports.size(), 1u);
  // (3 - 16/12) / sqrt(2/9) = 3.5355. The port list is counted with repeats.
  EXPECT_NEAR(ports[0].deviation, 3.5355, 1e-3);
  EXPECT_NEAR(ports[0].confidence, ports[0].deviation / 5.0, 1e-12);

  // A flat baseline gives an infinite score with full confidence.
  const auto flat = check_behavioral_deviation(flat_window(), obs(3.0, 1000, {80}));
  ASSERT_EQ(flat.size(), 1u);
  // A zero deviation against a differing value yields infinity rather than an error. The same
  // value against that flat window yields no entry at all.
  EXPECT_TRUE(std::isinf(flat[0].deviation));
  EXPECT_EQ(flat[0].confidence, 1.0);
}

TEST(BehavioralDeviationTest, NothingBeforeTheBaselineIsEstablished) {
  BehavioralProfiler young(2.5, 100, 10, 0);
  // Nine observations against a minimum of 10. Even extreme values produce nothing.
  young.observe(std::vector<Observation>(9, obs(1.0, 10, {80})));
  EXPECT_THAT(check_behavioral_deviation(young, obs(1e9, 1u << 30, {1, 2, 3, 4, 5, 6})), IsEmpty());

  // With no minimum an empty window has no data in any dimension.
  BehavioralProfiler eager(2.5, 100, 0, 0);
  EXPECT_THAT(check_behavioral_deviation(eager, obs(1e9, 1u << 30, {1, 2, 3})), IsEmpty());
}

// The HTTP-only check agrees with the full check's HTTP dimensions and never
// scores the network ones, whatever the rest of the window looks like.
TEST(BehavioralDeviationTest, HttpCheckScoresOnlyTheHttpDimensions) {
  const HttpObservation wild = http(20.0, 9, 0.5);
  // Against http_window, an all-zero network part scores -5 on rate, -3 on volume and -3 on ports.
  // Low values are flagged as well as high ones, so the full check lists the three network entries
  // first and the three HTTP entries last.
  const auto full = check_behavioral_deviation(http_window(), obs(0.0, 0, {}, wild));
  ASSERT_EQ(full.size(), 6u);
  const auto only_http = check_http_deviation(http_window(), wild);
  ASSERT_EQ(only_http.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(only_http[i].behavior, full[i + 3].behavior);
    EXPECT_EQ(only_http[i].deviation, full[i + 3].deviation);
    EXPECT_EQ(only_http[i].confidence, full[i + 3].confidence);
  }
  EXPECT_THAT(check_http_deviation(http_window(), http(11.0, 5, 0.02)), IsEmpty());
  EXPECT_THAT(check_http_deviation(seeded(), wild), IsEmpty());  // no HTTP data in the window

  // Twelve HTTP observations against a minimum of 13, so the HTTP-only check also waits for the
  // minimum.
  BehavioralProfiler young(2.5, 100, 13, 0);
  young.observe(std::vector<Observation>(12, obs(1.0, 10, {80}, http(1.0, 1, 0.0))));
  EXPECT_THAT(check_http_deviation(young, wild), IsEmpty());
}

}  // namespace
}  // namespace corvelin::core
