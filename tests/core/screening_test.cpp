/*
 * Tests gossip-entry screening and source screening. Table-driven cases push single-field changes
 * of a good entry through a `Corvelin` core and check the named check, its detail prefix and the
 * overall verdict. The free `screen_gossip_entry` is tested with an explicit quarantine flag and
 * clock to fix the check order and how failure details join into the reason. The `screen_source`
 * cases feed a known HTTP baseline, then check verdicts, anomaly counts and which calls move the
 * screening counters. They also cover waiting behind a held baseline writer and a disabled defense
 * engine.
 */
#include "core/defense/screening.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/corvelin.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

using corvelin::testing::run_here;
using corvelin::testing::TempDir;

// Far enough ahead that freshness passes for the life of this code.
constexpr std::uint64_t kFuture = 4'000'000'000;

// An entry every check passes.
GossipEntry good_entry() {
  GossipEntry entry;
  entry.topic = "tower";
  entry.key = "gate-a/peers";
  entry.payload = json::Json{{"n", 1}};
  entry.origin_gate = "gate-a";
  // A TTL of 3 sits inside the 1..16 range that the `ttl_valid` cases below probe.
  entry.ttl = 3;
  entry.version = 7;
  return entry;
}

// `SetUp` points the data directory at a fresh temporary directory before the first core is built.
// A test that edits `config_` reaches the core only by calling `rebuild` afterwards.
class ScreeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.service.data_dir = dir_.path().string();
    rebuild();
  }

  // Reassigning the pointer destroys the previous core, so anything set on `core_` must be set
  // after the last `rebuild`.
  void rebuild() { core_ = std::make_unique<Corvelin>(config_, LineageVerifier::local()); }

  TempDir dir_;
  Config config_;
  std::unique_ptr<Corvelin> core_;
};

// Linear search by check name. On a miss it records a non-fatal failure and returns the first
// check, so the caller's later expectations still read a real element; this relies on the
// screening having at least one check.
const GossipCheck& check_named(const GossipScreening& screening, std::string_view name) {
  for (const auto& c : screening.checks) {
    if (c.check == name) return c;
  }
  ADD_FAILURE() << "no check " << name;
  return screening.checks[0];
}

// One row of the boundary table: `change` edits a copy of `good_entry`, and the remaining fields
// describe the expected check and the expected verdict of the whole screening.
struct CheckCase {
  const char* label;
  void (*change)(GossipEntry&);
  const char* check;
  bool passed;
  std::optional<std::string> detail;  // the detail's start; none: no detail
  ScreeningVerdict verdict;
};

using V = ScreeningVerdict;
// Shared empty detail, so rows that expect no detail can say so by name.
const std::optional<std::string> kNone;

// Each row moves one field to one side of a limit. Most failing checks leave the verdict at
// `Warn`; failures of `origin_identity` or `quarantine` give `Block`. Key length counts bytes, so
// 255 letters plus a two-byte sequence is 257. Length is reported before control characters. A
// passing `freshness` can still carry a detail. The quarantine lookup uses the origin exactly as
// sent, so a port suffix keeps it from matching.
const CheckCase kCheckCases[] = {
    {"known topic", [](GossipEntry&) {}, "topic_valid", true, kNone, V::Allow},
    {"topics are case-sensitive", [](GossipEntry& e) { e.topic = "Tower"; }, "topic_valid", false,
     "unknown topic: Tower", V::Warn},
    {"key of 256 bytes", [](GossipEntry& e) { e.key = std::string(256, 'k'); }, "key_format", true, kNone, V::Allow},
    {"key of 257 bytes", [](GossipEntry& e) { e.key = std::string(257, 'k'); }, "key_format", false,
     "key too long: 257 > 256", V::Warn},
    {"256 characters in 257 bytes", [](GossipEntry& e) { e.key = std::string(255, 'k') + "\xc3\xa9"; },
     "key_format", false, "key too long: 257 > 256", V::Warn},
    {"empty key", [](GossipEntry& e) { e.key = ""; }, "key_format", false, "empty key", V::Warn},
    {"key with U+007F", [](GossipEntry& e) { e.key = "a\x7f"; }, "key_format", false,
     "key contains control characters", V::Warn},
    {"key with U+0085", [](GossipEntry& e) { e.key = "a\xc2\x85"; }, "key_format", false,
     "key contains control characters", V::Warn},
    {"key with a tab", [](GossipEntry& e) { e.key = "a\tb"; }, "key_format", false,
     "key contains control characters", V::Warn},
    {"key with other non-ASCII letters",
     [](GossipEntry& e) { e.key = "cl\xc3\xa9-\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87-\xc2\xa0"; }, "key_format", true, kNone,
     V::Allow},
    {"too long is reported before control", [](GossipEntry& e) { e.key = std::string(300, '\x01'); }, "key_format",
     false, "key too long: 300 > 256", V::Warn},
    {"ttl 0", [](GossipEntry& e) { e.ttl = 0; }, "ttl_valid", false, "TTL is zero (expired)", V::Warn},
    {"ttl 16", [](GossipEntry& e) { e.ttl = 16; }, "ttl_valid", true, kNone, V::Allow},
    {"ttl 17", [](GossipEntry& e) { e.ttl = 17; }, "ttl_valid", false, "TTL 17 exceeds max 16", V::Warn},
    // [1e16,"x..."] is 9 bytes more than the pad; "1e+16" would be 10.
    {"payload of 16384 compact bytes", [](GossipEntry& e) { e.payload = {1e16, std::string(16375, 'x')}; },
     "payload_size", true, kNone, V::Allow},
    {"payload of 16385 compact bytes", [](GossipEntry& e) { e.payload = {1e16, std::string(16376, 'x')}; },
     "payload_size", false, "payload 16385 bytes exceeds 16384 limit", V::Warn},
    {"null payload", [](GossipEntry& e) { e.payload = nullptr; }, "payload_size", true, kNone, V::Allow},
    {"no expiry", [](GossipEntry&) {}, "freshness", true, "no expiry set (locally injected)", V::Allow},
    {"future expiry", [](GossipEntry& e) { e.expires_at_epoch = kFuture; }, "freshness", true, kNone, V::Allow},
    {"past expiry", [](GossipEntry& e) { e.expires_at_epoch = 1; }, "freshness", false,
     "entry expired: expires_at=1 < now=", V::Warn},
    {"lifetime 86400",
     [](GossipEntry& e) {
       // Creation and expiry both in the future keep `freshness` passing. A lifetime of exactly
       // 86400 s is the largest accepted.
       e.created_at_epoch = kFuture;
       e.expires_at_epoch = kFuture + 86400;
     },
     "lifetime", true, kNone, V::Allow},
    {"lifetime 86401",
     [](GossipEntry& e) {
       // One second past the 86400 s cap fails `lifetime` on its own.
       e.created_at_epoch = kFuture;
       e.expires_at_epoch = kFuture + 86401;
     },
     "lifetime", false, "lifetime 86401s exceeds 86400s max", V::Warn},
    {"expiry before creation",
     [](GossipEntry& e) {
       // An expiry one second before creation is not treated as an over-long lifetime, so
       // `lifetime` passes.
       e.created_at_epoch = kFuture;
       e.expires_at_epoch = kFuture - 1;
     },
     "lifetime", true, kNone, V::Allow},
    {"no creation time", [](GossipEntry& e) { e.expires_at_epoch = kFuture + 999999; }, "lifetime", true, kNone,
     V::Allow},
    {"expired but short-lived",
     [](GossipEntry& e) {
       // A lifetime of 1 s passes `lifetime`, but expiry at epoch 2 is long past, so `freshness`
       // fails and the overall verdict is still `Warn`.
       e.created_at_epoch = 1;
       e.expires_at_epoch = 2;
     },
     "lifetime", true, kNone, V::Warn},
    {"single dots are fine", [](GossipEntry& e) { e.origin_gate = "gate.a.b"; }, "origin_identity", true, kNone,
     V::Allow},
    {"two dots", [](GossipEntry& e) { e.origin_gate = "gate..a"; }, "origin_identity", false,
     "suspicious origin_gate: gate..a", V::Block},
    {"origin gate ..", [](GossipEntry& e) { e.origin_gate = ".."; }, "origin_identity", false,
     "suspicious origin_gate: ..", V::Block},
    {"solidus", [](GossipEntry& e) { e.origin_gate = "/"; }, "origin_identity", false, "suspicious origin_gate: /",
     V::Block},
    {"empty origin gate", [](GossipEntry& e) { e.origin_gate = ""; }, "origin_identity", false, "empty origin_gate",
     V::Block},
    {"quarantined origin gate", [](GossipEntry& e) { e.origin_gate = "gate-q"; }, "quarantine", false,
     "origin gate 'gate-q' is quarantined", V::Block},
    // Looked up exactly as sent: nothing is cut at a ':'.
    {"gate with a port", [](GossipEntry& e) { e.origin_gate = "10.0.0.5:7000"; }, "quarantine", true, kNone,
     V::Allow},
    {"gate by address", [](GossipEntry& e) { e.origin_gate = "10.0.0.5"; }, "quarantine", false,
     "origin gate '10.0.0.5' is quarantined", V::Block},
};

// Two origins are quarantined up front under threat id `t-1`: one by name, one by bare address.
// Each row then starts from a fresh good entry so only its own change is judged.
TEST_F(ScreeningTest, EachGossipCheckAtItsBoundaries) {
  core_->defense().quarantine_manual("gate-q", "test", "t-1");
  core_->defense().quarantine_manual("10.0.0.5", "test", "t-1");
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(c.label);
    GossipEntry entry = good_entry();
    c.change(entry);
    const GossipScreening screening = core_->screen_gossip_entry(entry);
    const GossipCheck& check = check_named(screening, c.check);
    EXPECT_EQ(check.passed, c.passed);
    if (c.detail) {
      ASSERT_TRUE(check.detail.has_value());
      // Details are matched by prefix because the past-expiry detail ends with the current clock
      // reading.
      EXPECT_TRUE(check.detail->starts_with(*c.detail)) << *check.detail;
    } else {
      // gtest evaluates the streamed operand only when the expectation fails, which is exactly
      // when the detail holds a value.
      EXPECT_FALSE(check.detail.has_value()) << *check.detail;
    }
    // The verdict is that of the whole screening, not of the one check named in the row.
    EXPECT_EQ(screening.verdict, c.verdict);
  }
}

// Calls the free function with the quarantine flag and the current time passed in. The verdict and
// reason therefore depend only on its arguments, with no core or clock involved.
TEST(GossipScreening, ChecksComeInOrderAndTheReasonJoinsTheFailures) {
  const GossipScreening passed = screen_gossip_entry(good_entry(), false, 1000);
  std::vector<std::string_view> names;
  for (const auto& c : passed.checks) names.push_back(c.check);
  EXPECT_EQ(names, (std::vector<std::string_view>{"topic_valid", "key_format", "origin_identity", "ttl_valid",
                                                  "payload_size", "freshness", "lifetime", "quarantine"}));
  EXPECT_EQ(passed.verdict, ScreeningVerdict::Allow);
  // Only failing checks contribute to the reason, so a fully passing entry gets the fixed text.
  EXPECT_EQ(passed.reason, "all checks passed");  // the freshness detail of a pass never enters it

  GossipEntry bad = good_entry();
  bad.topic = "weather";
  bad.ttl = 0;
  bad.created_at_epoch = 1;
  bad.expires_at_epoch = 100000;
  // Traced with now=200000: topic and TTL fail; expiry 100000 < 200000 fails `freshness`; 100000 −
  // 1 = 99999 s exceeds 86400 s. None of these blocks, so the verdict is `Warn`, and the four
  // details join with "; " in check order.
  const GossipScreening warned = screen_gossip_entry(bad, false, 200000);
  EXPECT_EQ(warned.verdict, ScreeningVerdict::Warn);
  EXPECT_EQ(warned.reason,
            "unknown topic: weather; TTL is zero (expired); entry expired: expires_at=100000 < now=200000; "
            "lifetime 99999s exceeds 86400s max");
  // The quarantine flag alone blocks; the time given is the one judged.
  const GossipScreening blocked = screen_gossip_entry(good_entry(), true, 0);
  EXPECT_EQ(blocked.verdict, ScreeningVerdict::Block);
  EXPECT_EQ(blocked.reason, "origin gate 'gate-a' is quarantined");
  GossipEntry at_now = good_entry();
  at_now.expires_at_epoch = 500;
  // Expiry equal to now already counts as expired; one second earlier the entry is allowed.
  EXPECT_EQ(screen_gossip_entry(at_now, false, 500).reason, "entry expired: expires_at=500 < now=500");
  EXPECT_EQ(screen_gossip_entry(at_now, false, 499).verdict, ScreeningVerdict::Allow);
}

// Sets only the three HTTP dimensions the baseline cases vary; every other field keeps its
// default.
HttpObservation http(double request_rate, std::uint32_t paths, double error_4xx) {
  HttpObservation h;
  h.request_rate = request_rate;
  h.path_diversity = paths;
  h.error_rate_4xx = error_4xx;
  return h;
}

// Twelve entries alternating in every HTTP dimension: 10/12 req/s, 4/6 paths,
// 1/3 % 4xx; the baseline is 11±1, 5±1 and 2%±1%.
void feed_http_window(BehavioralProfiler& profiler) {
  // Even `i` gives 10 req/s, 4 paths, 1 % and a connection rate of 2.0. Odd `i` gives 12, 6, 3 %
  // and 3.0. Six of each yields the means and spreads stated above.
  for (int i = 0; i < 12; ++i) {
    const bool odd = i % 2 == 1;
    Observation o;
    o.connection_rate = odd ? 3.0 : 2.0;
    o.http = http(odd ? 12.0 : 10.0, odd ? 6 : 4, odd ? 0.03 : 0.01);
    profiler.observe_one(std::move(o));
  }
}

// Order matters to the callers' expected vectors: screened, allows, warns, blocks.
std::vector<std::uint64_t> screening_counters(const Corvelin& core) {
  const auto m = core.metrics().snapshot();
  return {m.requests_screened, m.allows, m.warns, m.blocks};
}

// With the synthetic baseline skipped, the twelve fed observations are the whole baseline. The
// profiler is written directly through `try_write`, which must succeed because nothing else holds
// it yet.
TEST_F(ScreeningTest, SourcesAreBlockedAllowedOrWarnedAndOnlyScreeningCounts) {
  config_.skip_synthetic_baseline = true;
  rebuild();
  feed_http_window(*core_->detector().profiler().try_write().value());
  core_->defense().quarantine_manual("10.0.0.5", "test", "t-1");
  struct Case {
    const char* source;
    std::optional<HttpObservation> http;
    ScreeningVerdict verdict;
    const char* reason;
    std::vector<std::string> threat_ids;
    std::size_t anomalies;
    std::vector<std::uint64_t> counters;  // screened, allows, warns, blocks after the call
  };
  // A quarantined exact source blocks with its threat id, and the same address with a port is not
  // matched. Neither of these rows moves a counter. A sample at the baseline mean is allowed. 20
  // req/s alone gives one anomaly; 20 req/s, 9 paths and 50 % 4xx give three. Counters accumulate
  // across rows.
  const Case cases[] = {
      {"10.0.0.5", http(1e6, 1000, 1.0), V::Block, "source is quarantined", {"t-1"}, 0, {0, 0, 0, 0}},
      {"10.0.0.5:41000", std::nullopt, V::Allow, "no threats detected for source", {}, 0, {0, 0, 0, 0}},
      {"a", http(11.0, 5, 0.02), V::Allow, "no threats detected for source", {}, 0, {1, 1, 0, 0}},
      {"a", http(20.0, 5, 0.02), V::Warn, "1 HTTP anomaly detected for source", {}, 1, {2, 1, 1, 0}},
      {"a", http(20.0, 9, 0.5), V::Warn, "3 HTTP anomalies detected for source", {}, 3, {3, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // `run_here` drives the screening coroutine to completion on the test thread.
    const SourceScreening s = run_here(core_->screen_source(c.source, c.http));
    EXPECT_EQ(s.verdict, c.verdict);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.threat_ids, c.threat_ids);
    EXPECT_EQ(s.anomalies.size(), c.anomalies);
    EXPECT_EQ(screening_counters(*core_), c.counters);
  }

}

// Holds the baseline's write guard while a screening starts, to show that the screening waits for
// the writer. It must then answer from the data the writer left, not from an empty baseline.
TEST_F(ScreeningTest, ScreeningWaitsForABaselineWriterAndReadsWhatItLeft) {
  config_.skip_synthetic_baseline = true;
  rebuild();
  auto& baseline = core_->detector().profiler();
  auto writer = baseline.try_write();
  ASSERT_TRUE(writer.has_value());

  const std::string source = "a";
  const std::optional<HttpObservation> sample = http(20.0, 9, 0.5);
  asio::io_context ctx;
  std::optional<SourceScreening> screened;
  asio::co_spawn(ctx, core_->screen_source(source, sample), [&](std::exception_ptr e, SourceScreening s) {
    if (!e) screened = std::move(s);
  });
  // `poll` runs only ready handlers, so the coroutine suspends on the lock and the call returns
  // without an answer.
  ctx.poll();
  EXPECT_FALSE(screened.has_value()) << "answered from a baseline a writer holds";
  EXPECT_EQ(baseline.lock().status().waiting, 1u);
  EXPECT_EQ(screening_counters(*core_), (std::vector<std::uint64_t>{0, 0, 0, 0}));

  // The writer establishes the baseline the screening then reads.
  feed_http_window(**writer);
  // Dropping the guard releases the write lock. `run` then resumes the waiting screening, which
  // finds the twelve-entry baseline and sees three anomalies in the sample.
  writer.reset();
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(screened.has_value());
  EXPECT_EQ(screened->verdict, V::Warn);
  EXPECT_EQ(screened->reason, "3 HTTP anomalies detected for source");
  EXPECT_EQ(screening_counters(*core_), (std::vector<std::uint64_t>{1, 0, 1, 0}));
}

// With `auto_defense` off, even an extreme sample from an unquarantined source is allowed with a
// fixed reason. A quarantined source still blocks, and neither call moves a screening counter.
TEST_F(ScreeningTest, ADisabledEngineGivesNoAdvisoryButStillBlocks) {
  config_.auto_defense = false;
  rebuild();
  core_->defense().quarantine_manual("10.0.0.5", "test", "t-1");
  const SourceScreening allowed = run_here(core_->screen_source("10.0.0.6", http(1e6, 1000, 1.0)));
  EXPECT_EQ(allowed.verdict, V::Allow);
  EXPECT_EQ(allowed.reason, "defense engine disabled \u2014 no advisory");
  EXPECT_EQ(run_here(core_->screen_source("10.0.0.5", std::nullopt)).verdict, V::Block);
  EXPECT_EQ(screening_counters(*core_), (std::vector<std::uint64_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace corvelin::core
