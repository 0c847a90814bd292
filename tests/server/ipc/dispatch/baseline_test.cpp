/*
 * Exercises the baseline methods and security.advisory through the dispatch fixture. Each test
 * checks a reply's exact JSON text, the behavioral profiler's window read straight from the core,
 * the audit entries and the screening counters. Most tests run on the default core, whose window
 * already holds twelve seeded observations; others call unseeded to rebuild the core with a chosen
 * window size and minimum and no seed. The format helpers build observation params, an HTTP
 * member, advisory requests and the allow and block results, so each case names only the values it
 * changes.
 */
#include "server/ipc/dispatch/baseline.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "core/threats/behavioral.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/eventually.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Timestamp member spliced into every observation.
constexpr std::string_view kTs = R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":0})";
// The one audit entry each baseline.reset leaves, whether it reseeds or not.
constexpr std::string_view kSeedAudit = R"(Info ThreatDetection {"BaselineObservation":{"connection_rate":0.0}})";

// The extra text goes after the timestamp and must start with a comma, as in "," + http_part(...),
// to add an http member; traffic_volume is always 2048.
std::string observation(double rate, std::string_view ports = "[9750]", std::string_view extra = {}) {
  return fmt::format(R"({{"connection_rate":{},"traffic_volume":2048,"ports_accessed":{},{}{}}})", rate, ports, kTs,
                     extra);
}

// The format takes request_rate, error_4xx, paths in that order, unlike the parameters, so paths
// lands in path_diversity and error_4xx in error_rate_4xx.
std::string http_part(double request_rate, int paths, double error_4xx) {
  return fmt::format(R"("http":{{"request_rate":{},"error_rate_4xx":{},"error_rate_5xx":0,"path_diversity":{},)"
                     R"("avg_payload_bytes":512,"method_diversity":2}})",
                     request_rate, error_4xx, paths);
}

std::string advisory(std::string_view source, std::string_view extra = {}) {
  return request_line("security.advisory", fmt::format(R"({{"source":"{}"{}}})", source, extra));
}

// The expected result text, keys in the same alphabetical order the reply is written in, since
// replies are compared as strings.
std::string allowed(std::string_view source, std::string_view reason = "no threats detected for source") {
  return fmt::format(R"({{"reason":"{}","source":"{}","threat_ids":[],"verdict":"allow"}})", reason, source);
}

std::string blocked(std::string_view source, std::string_view threat_id) {
  return fmt::format(R"({{"reason":"source is quarantined","source":"{}","threat_ids":["{}"],"verdict":"block"}})",
                     source, threat_id);
}

class BaselineTest : public DispatchFixture {
 protected:
  // Enforced mode on the Unix socket: the front lets every method through
  // without an audit entry of its own, so the entries seen are the handlers'.
  std::string call(std::string_view line) { return DispatchFixture::call(line, AuthMode::Enforced); }
  // Returns only the result member, so the reply must be a success.
  Json query() { return result_of("baseline.query", AuthMode::Enforced); }

  // A core with the given baseline settings and no synthetic seed.
  void unseeded(std::uint64_t window, std::uint64_t min_obs, bool auto_defense = true) {
    core::Config config;
    config.behavioral_window = window;
    config.behavioral_min_obs = min_obs;
    config.skip_synthetic_baseline = true;
    config.auto_defense = auto_defense;
    rebuild_core(config, true);
  }

  // Any reply other than ok stops the test and prints the params that failed.
  void observe(std::string_view params) {
    ASSERT_EQ(call(request_line("baseline.observe", params)), success(R"({"status":"ok"})")) << params;
  }

  // Twelve entries alternating in every dimension, each with HTTP data:
  // 10/12 req/s, 4/6 paths, 1/3 % 4xx.
  void feed_http_window() {
    for (int i = 0; i < 12; ++i) {
      const bool odd = i % 2 == 1;
      // The HTTP member is what the advisory tests screen against; 2/3 connections per second are
      // unused by those tests.
      observe(observation(odd ? 3.0 : 2.0, "[80]", "," + http_part(odd ? 12.0 : 10.0, odd ? 6 : 4, odd ? 0.03 : 0.01)));
    }
    // Drains the twelve observation entries so later audit checks see only what the test itself
    // causes.
    new_audit();
  }

  // Both guards are dereferenced unchecked, so this must run while no writer holds the core or the
  // profiler.
  std::vector<double> window_rates() {
    auto core = core_->try_read();
    auto profiler = (*core)->detector().profiler().try_read();
    std::vector<double> out;
    for (const auto& o : (*profiler)->window()) out.push_back(o.connection_rate);
    return out;
  }

  core::MetricsSnapshot metrics() { return (*core_->try_read())->metrics().snapshot(); }
};

// Four screening counters as one comparable value.
std::vector<std::uint64_t> screening(const core::MetricsSnapshot& m) {
  // Order matches the literals compared below: screened, allows, warns, blocks.
  return {m.requests_screened, m.allows, m.warns, m.blocks};
}

TEST_F(BaselineTest, ObservationParamsAreRefusedBeforeAnythingChanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "params required"},
      {R"({"connection_rate":1.0,"traffic_volume":1,"ports_accessed":[]})",
       "invalid observation: missing field `timestamp`"},
      {observation(1.0, "[70000]"), "invalid observation: invalid value: integer `70000`, expected u16"},
      {observation(1.0, "[-1]"), "invalid observation: invalid value: integer `-1`, expected u16"},
      {observation(1.0, "[80]", R"(,"http":{"request_rate":1.0})"),
       "invalid observation: missing field `error_rate_4xx`"},
      {R"("x")", R"(invalid observation: invalid type: string \"x\", expected struct Observation)"},
  };
  // Both methods parse the same Observation, so each bad params gets the same -32602 message from
  // either.
  for (const char* method : {"baseline.observe", "baseline.anomaly"}) {
    for (const auto& [params, message] : cases) {
      EXPECT_EQ(call(request_line(method, params)), failure(-32602, message)) << method << " " << params;
    }
  }
  // Still the twelve seeded entries: no refused call added one or wrote an audit entry.
  EXPECT_EQ(window_rates().size(), 12u);
  EXPECT_THAT(new_audit(), IsEmpty());
}

TEST_F(BaselineTest, ObserveAppendsAndAuditsWithoutTheEstablishedLine) {
  // Even at debug level an observation logs nothing from the core.
  LogCapture core_log("corvelin_core=debug");
  observe(observation(7.5, "[80]", "," + http_part(1, 1, 0)));
  // 13 is the twelve seeded entries plus this one.
  EXPECT_EQ(window_rates().size(), 13u);
  EXPECT_EQ(window_rates().back(), 7.5);
  EXPECT_THAT(new_audit(), ElementsAre(R"(Info ThreatDetection {"BaselineObservation":{"connection_rate":7.5}})"));
  EXPECT_THAT(core_log.lines(), IsEmpty());
}

TEST_F(BaselineTest, ObserveAtWindowSizeDropsTheOldest) {
  unseeded(3, 1);
  for (double rate : {1.0, 2.0, 3.0, 4.0, 5.0}) observe(observation(rate));
  // With a window of 3, rates 1 and 2 were pushed out by 4 and 5.
  EXPECT_THAT(window_rates(), ElementsAre(3.0, 4.0, 5.0));
  EXPECT_EQ(query()["observation_count"], 3);
  EXPECT_EQ(new_audit().size(), 5u);  // one entry per observation, trimmed or not
}

TEST_F(BaselineTest, QueryOfTheSeedHasNetworkStatsOnly) {
  const Json q = query();
  EXPECT_EQ(q["observation_count"], 12);
  EXPECT_EQ(q["threshold"], 2.5);
  // The seed's twelve rates sum to 44.4, so the mean is 44.4 / 12 = 3.7; std_dev is the population
  // deviation.
  EXPECT_NEAR(q["connection_rate"]["mean"].get<double>(), 3.7, 1e-12);
  EXPECT_NEAR(q["connection_rate"]["std_dev"].get<double>(), 0.9703951085339729, 1e-12);
  EXPECT_NEAR(q["traffic_volume"]["mean"].get<double>(), 31744.0 / 12, 1e-9);
  // The seed's ports lists hold 1, 2, 1, 2, 1, 1, 2, 1, 1, 1, 2, 1 entries.
  EXPECT_NEAR(q["port_diversity"]["mean"].get<double>(), 4.0 / 3.0, 1e-15);
  // Eight lists of 1 and four of 2 give a mean of 16/12 = 4/3 and a variance of (8·(1/3)² +
  // 4·(2/3)²)/12 = 2/9.
  EXPECT_NEAR(q["port_diversity"]["std_dev"].get<double>(), std::sqrt(2.0 / 9.0), 1e-15);
  // The seed carries no HTTP data, and established only appears in the not-established reply.
  for (const char* key : {"http_request_rate", "http_path_diversity", "http_error_rate_4xx", "established"}) {
    EXPECT_FALSE(q.contains(key)) << key;
  }
  EXPECT_THAT(new_audit(), IsEmpty());
}

TEST_F(BaselineTest, QueryIsEstablishedFromMinObservationsAndAlwaysNamesTen) {
  const std::string not_established =
      success(R"j({"established":false,"message":"baseline not yet established (< 10 observations)"})j");
  struct Case {
    std::uint64_t min_obs;
    int fed;
    bool established;
  };
  // With a minimum of 20 and 15 fed, the refusal still says "< 10", the message text ignoring the
  // configured minimum.
  const Case cases[] = {{10, 9, false}, {10, 10, true}, {20, 15, false}, {20, 20, true}, {1, 1, true}};
  for (const auto& c : cases) {
    unseeded(100, c.min_obs);
    for (int i = 0; i < c.fed; ++i) observe(observation(i));
    const std::string reply = call(request_line("baseline.query"));
    if (c.established) {
      EXPECT_EQ((*json::parse_strict(reply))->at("result").at("observation_count"), c.fed) << c.min_obs;
    } else {
      EXPECT_EQ(reply, not_established) << c.min_obs << " " << c.fed;
    }
  }
}

TEST_F(BaselineTest, QueryOfAnEmptyWindowWithoutMinimumHasNullStats) {
  // A minimum of 0 lets an empty window answer; each stat is null and the threshold still 2.5.
  unseeded(100, 0);
  EXPECT_EQ(call(request_line("baseline.query")),
            success(R"({"connection_rate":null,"observation_count":0,"port_diversity":null,"threshold":2.5,)"
                    R"("traffic_volume":null})"));
}

TEST_F(BaselineTest, QueryHttpStatsRangeOverTheEntriesWithHttp) {
  // The seed has no HTTP, so HTTP stats cover only these two: 10 and 20 give 15±5, 4 and 8 give
  // 6±2, 0.25 and 0.75 give 0.5±0.25, while the count is 12 + 2 = 14.
  observe(observation(3.0, "[80]", "," + http_part(10.0, 4, 0.25)));
  observe(observation(3.0, "[80]", "," + http_part(20.0, 8, 0.75)));
  const Json q = query();
  EXPECT_EQ(q["observation_count"], 14);
  EXPECT_EQ(q["http_request_rate"], Json::parse(R"({"mean":15.0,"std_dev":5.0})"));
  EXPECT_EQ(q["http_path_diversity"], Json::parse(R"({"mean":6.0,"std_dev":2.0})"));
  EXPECT_EQ(q["http_error_rate_4xx"], Json::parse(R"({"mean":0.5,"std_dev":0.25})"));
}

TEST_F(BaselineTest, AnomalyScoresWithoutStoring) {
  const std::string rate50 = call(request_line("baseline.anomaly", observation(50.0)));
  const auto reply = json::parse_strict(rate50);
  ASSERT_TRUE(reply.has_value()) << rate50;
  const Json& result = (*reply)->at("result");
  EXPECT_EQ(result["anomaly_count"], 1);
  ASSERT_EQ(result["anomalies"].size(), 1u);
  EXPECT_EQ(result["anomalies"][0]["behavior"], "Unusual connection rate: 50.00/s (baseline: 3.70\u00b10.97)");
  EXPECT_EQ(result["anomalies"][0]["confidence"], 1.0);
  // Deviation is (50 − 3.7) / 0.9704 ≈ 47.71 standard deviations.
  EXPECT_NEAR(result["anomalies"][0]["deviation"].get<double>(), 47.7125, 1e-3);

  // 3.2 lies about 0.5 deviations below the mean, so nothing is reported.
  EXPECT_EQ(call(request_line("baseline.anomaly", observation(3.2))), success(R"({"anomalies":[],"anomaly_count":0})"));
  // Scoring stored nothing and wrote no audit entry.
  EXPECT_EQ(query()["observation_count"], 12);
  EXPECT_THAT(new_audit(), IsEmpty());

  // Nothing deviates before the baseline is established.
  unseeded(100, 10);
  // An empty window under a minimum of 10 reports nothing, however extreme the observation.
  EXPECT_EQ(call(request_line("baseline.anomaly", observation(1e9, "[1,2,3,4,5]"))),
            success(R"({"anomalies":[],"anomaly_count":0})"));
}

TEST_F(BaselineTest, ResetEmptiesAndReseedsUnlessReseedIsFalse) {
  struct Case {
    const char* params;
    bool reseeded;
  };
  // Only a JSON boolean false skips the reseed; a string, a number, an array or no params all
  // reseed.
  const Case cases[] = {
      {"", true},
      {R"({"reseed":true})", true},
      {R"({"reseed":false})", false},
      {R"({"reseed":"no"})", true},
      {R"({"reseed":0})", true},
      {"[false]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A fresh entry before each reset shows that reset removes it; new_audit drops its audit line.
    observe(observation(99.0));
    new_audit();
    LogCapture core_log("corvelin_core=info");
    EXPECT_EQ(call(request_line("baseline.reset", c.params)),
              success(fmt::format(R"({{"reseeded":{},"status":"reset"}})", c.reseeded)));
    EXPECT_THAT(new_audit(), ElementsAre(kSeedAudit));
    if (c.reseeded) {
      // The seed's rates in order, the same values behind the 3.7 mean checked above.
      EXPECT_EQ(window_rates(), (std::vector<double>{3.2, 2.8, 4.1, 3.5, 5.0, 2.1, 4.8, 3.9, 2.5, 4.3, 3.0, 5.2}));
      EXPECT_THAT(core_log.messages("INFO", "corvelin_core::threats::behavioral"),
                  ElementsAre("Baseline established with 12 observations"));
    } else {
      EXPECT_THAT(window_rates(), IsEmpty());
      EXPECT_EQ(query()["established"], false);
      EXPECT_THAT(core_log.lines(), IsEmpty());
    }
  }
}

TEST_F(BaselineTest, ReseedIsTrimmedToTheWindowAndUsesTheServicePort) {
  core::Config config;
  config.behavioral_window = 5;
  // The minimum exceeds the window, yet reset still reports reseeded true.
  config.behavioral_min_obs = 6;
  config.service.port = 8080;
  rebuild_core(config, true);
  EXPECT_EQ(call(request_line("baseline.reset")), success(R"({"reseeded":true,"status":"reset"})"));
  // Of the twelve seeded rates, only the last five fit a window of 5.
  EXPECT_THAT(window_rates(), ElementsAre(3.9, 2.5, 4.3, 3.0, 5.2));
  auto core = core_->try_read();
  auto profiler = (*core)->detector().profiler().try_read();
  // Seeded entries take their port from config.service.port.
  EXPECT_THAT((*profiler)->window().back().ports_accessed, ElementsAre(8080));
}

TEST_F(BaselineTest, AdvisoryWithoutAStringSourceOrWithOnePastItsMaximumIsRefused) {
  // Each lacks a string member named exactly source, so each gets the same refusal.
  for (const char* params :
       {"", "[]", R"({"source":42})", R"({"source":null})", R"({"Source":"a"})", R"({"http":{"request_rate":1}})"}) {
    EXPECT_EQ(call(request_line("security.advisory", params)), failure(-32602, "missing required field: source"))
        << params;
  }
  // Bytes are counted, not characters: 512 two-byte characters and one more byte.
  std::string too_long;
  // 512 copies of a two-byte UTF-8 character make exactly 1024 bytes, the most allowed.
  for (int i = 0; i < 512; ++i) too_long += "\u00e9";
  EXPECT_EQ(call(advisory(too_long + "a", "," + http_part(20.0, 9, 0.5))),
            failure(-32602, "source is longer than 1024 bytes"));
  // A 4 MiB source is refused with the same message.
  EXPECT_EQ(call(advisory(std::string(4 << 20, 's'))), failure(-32602, "source is longer than 1024 bytes"));
  // Refused advisories never reach screening.
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  // The 1024-byte source alone passes.
  EXPECT_EQ(call(advisory(too_long)), success(allowed(too_long)));
}

TEST_F(BaselineTest, AdvisoryVerdictsWithoutScreening) {
  quarantine("10.0.0.5");
  // Values far beyond any baseline, used to show they change nothing.
  const std::string wild = "," + http_part(1e6, 1000, 1.0);
  struct Case {
    const char* source;
    std::string extra;
    std::string result;
  };
  const Case cases[] = {
      {"10.0.0.6", "", allowed("10.0.0.6")},
      {"", "", allowed("")},
      // Unusable HTTP data is no error, just nothing to screen.
      {"10.0.0.6", R"(,"http":null)", allowed("10.0.0.6")},
      {"10.0.0.6", R"(,"http":{"request_rate":1})", allowed("10.0.0.6")},
      // The source is matched exactly as written, port included.
      {"10.0.0.5", R"(,"http":"junk")", blocked("10.0.0.5", "t-1")},
      {"10.0.0.5", wild, blocked("10.0.0.5", "t-1")},
      {"10.0.0.5:41000", "", allowed("10.0.0.5:41000")},
  };
  // A quarantined source is blocked with its threat id whatever its HTTP member holds.
  for (const auto& c : cases) EXPECT_EQ(call(advisory(c.source, c.extra)), success(c.result)) << c.source << c.extra;
  // The seed has no HTTP data, so no case here was screened: an unknown source is allowed, a
  // quarantined one blocked, and no counter moves.
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_THAT(new_audit(), IsEmpty());
}

TEST_F(BaselineTest, AdvisoryWithDefenseDisabledGivesNoAdvisoryButStillBlocks) {
  // auto_defense is off here.
  unseeded(100, 10, false);
  quarantine("10.0.0.5");
  // The wild HTTP data is not looked at; the reason names the disabled engine instead.
  EXPECT_EQ(call(advisory("10.0.0.6", "," + http_part(1e6, 1000, 1.0))),
            success(allowed("10.0.0.6", "defense engine disabled \u2014 no advisory")));
  // The quarantine still blocks with defense off.
  EXPECT_EQ(call(advisory("10.0.0.5")), success(blocked("10.0.0.5", "t-1")));
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

TEST_F(BaselineTest, AdvisoryScreensHttpAgainstTheBaseline) {
  unseeded(100, 10);
  // The window gives 11±1 req/s, 5±1 paths and 2%±1% 4xx, with the query's threshold of 2.5.
  feed_http_window();
  struct Case {
    std::string http;
    const char* verdict;
    const char* reason;
    std::vector<std::string> behaviors;
  };
  const Case cases[] = {
      // The probe's network dimensions (all zero) never count.
      {http_part(11.0, 5, 0.02), "allow", "no threats detected for source", {}},
      {http_part(20.0, 5, 0.02),
       "warn",
       "1 HTTP anomaly detected for source",
       {"Unusual HTTP request rate: 20.0/s (baseline: 11.0\u00b11.0)"}},
      {http_part(20.0, 9, 0.02),
       "warn",
       "2 HTTP anomalies detected for source",
       {"Unusual HTTP request rate: 20.0/s (baseline: 11.0\u00b11.0)",
        "Unusual HTTP path diversity: 9 paths (baseline: 5.0\u00b11.0)"}},
      {http_part(20.0, 9, 0.5),
       "warn",
       "3 HTTP anomalies detected for source",
       {"Unusual HTTP request rate: 20.0/s (baseline: 11.0\u00b11.0)",
        "Unusual HTTP path diversity: 9 paths (baseline: 5.0\u00b11.0)",
        "Unusual HTTP 4xx error rate: 50.0% (baseline: 2.0%\u00b11.0%)"}},
  };
  std::uint64_t allows = 0;
  std::uint64_t warns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto reply = json::parse_strict(call(advisory("203.0.113.9", "," + c.http)));
    ASSERT_TRUE(reply.has_value());
    const Json& r = (*reply)->at("result");
    EXPECT_EQ(r["verdict"], c.verdict);
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["source"], "203.0.113.9");
    EXPECT_EQ(r["threat_ids"], Json::array());
    // The anomalies member is present only when there is at least one.
    EXPECT_EQ(r.contains("anomalies"), !c.behaviors.empty());
    std::vector<std::string> behaviors;
    for (const auto& a : r.value("anomalies", Json::array())) {
      behaviors.push_back(a["behavior"]);
      EXPECT_EQ(a.size(), 3u);  // behavior, confidence, deviation
    }
    EXPECT_EQ(behaviors, c.behaviors);
    // A probe with no behaviors counts as an allow, any other as a warn; blocks stay 0 throughout.
    ++(c.behaviors.empty() ? allows : warns);
    EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{allows + warns, allows, warns, 0}));
  }
  EXPECT_THAT(new_audit(), IsEmpty());
}

TEST_F(BaselineTest, AdvisoryAllowsWhenTheBaselineHasNoHttpOrIsNotEstablished) {
  const std::string wild = "," + http_part(1e6, 1000, 1.0);
  // Nothing to screen against, so the wild values are allowed.
  EXPECT_EQ(call(advisory("a", wild)), success(allowed("a")));  // the seed has no HTTP data

  unseeded(100, 13);
  // Twelve entries under a minimum of 13 leave the baseline not established.
  feed_http_window();  // twelve entries: one short
  EXPECT_EQ(call(advisory("a", wild)), success(allowed("a")));
  // Counters reset with the rebuilt core; this one call was screened and allowed.
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{1, 1, 0, 0}));
}

TEST_F(BaselineTest, AdvisoryWaitsForAWriterAndAnswersFromTheBaseline) {
  unseeded(100, 10);
  feed_http_window();
  auto request = parse_request(advisory("a", "," + http_part(20.0, 9, 0.5)));
  ASSERT_TRUE(request.has_value());
  ConnectionContext ctx;
  ctx.mode = AuthMode::Enforced;

  auto core = core_->try_read();
  auto& baseline = (*core)->detector().profiler();
  // Holding the profiler's write guard makes the advisory's read wait.
  auto writer = baseline.try_write();
  ASSERT_TRUE(writer.has_value());
  auto advised = rt::spawn_joinable(runner_.executor(), dispatch_request(services(), std::move(*request), ctx), "a");
  // The advisory is parked on the profiler's lock, not answered from elsewhere.
  ASSERT_TRUE(corvelin::testing::eventually([&] { return baseline.lock().status().waiting == 1; }));
  EXPECT_FALSE(advised.is_finished()) << "answered without reading the baseline";
  // Nothing is counted until the baseline has been read.
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{0, 0, 0, 0}));

  // The writer goes first, then this thread's core read guard, so the joined call can run to its
  // end.
  writer.reset();
  core.reset();
  const auto reply = runner_.run(advised.join());
  ASSERT_TRUE(reply.has_value());
  std::string text;
  serialize_response(*reply, text);
  EXPECT_EQ((*json::parse_strict(text))->at("result").at("verdict"), "warn");
  // The probe's 20 req/s, 9 paths and 50% 4xx make it a warn, counted once.
  EXPECT_EQ(screening(metrics()), (std::vector<std::uint64_t>{1, 0, 1, 0}));
}

}  // namespace
}  // namespace corvelin::ipc
