/*
 * Tests the security.* JSON-RPC methods through the dispatcher on a core rebuilt with detection
 * thresholds a normal host does not cross, so threats appear only where a test provokes them.
 * Audit entries are written straight into the core's log and read back through security.audit_log.
 * This checks paging by since_seq and limit, the log's capacity and the fallback for malformed
 * params. Other tests tie the threats that security.detect returns to the audit entries it writes.
 * They also check the counters that security.metrics and security.scan report.
 */
#include "server/ipc/dispatch/security.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "support/dispatch_fixture.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using json::Json;

// Writes count Warn MethodGate GateRejection entries, for methods m0 up to m(count-1) from origin
// Remote, directly into the log without going through dispatch.
void record_gate_rejections(core::SecurityAuditLog& log, int count) {
  for (int i = 0; i < count; ++i) {
    core::AuditEvent event = core::audit_events::GateRejection(fmt::format("m{}", i), "Remote");
    log.record_audit_event(std::move(event), core::AuditSeverity::Warn, core::AuditCategory::MethodGate);
  }
}

// Calls come from the Unix socket in enforced mode, so the gate passes them
// without audit entries of its own and the log holds only what the methods
// under test wrote.
class SecurityMethodsTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    // Every test starts from a started core built with quiet_config; the fixture's own setup must
    // run first.
    rebuild_core(quiet_config(), true);
  }

  // A host under load adds no denial-of-service or spawn-rate threats.
  static core::Config quiet_config() {
    core::Config config;
    config.detection.dos_load_threshold = 1.0;  // the load is capped at 1.0
    // A spawn rate this high is not reached by any test here.
    config.detection.spawn_rate_threshold = 1e12;
    return config;
  }

  std::string call_security(std::string_view method, std::string_view params = {}) {
    // Every call goes in enforced mode over the fixture's default connection.
    return call(request_line(method, params), AuthMode::Enforced);
  }

  Json result(std::string_view method, std::string_view params = {}) {
    const auto reply = json::parse_strict(call_security(method, params));
    // A reply that fails to parse or carries no result fails the test here. The method still
    // returns an empty Json so the caller can go on.
    EXPECT_TRUE(reply.has_value() && (*reply)->contains("result")) << method << " " << params;
    return reply && (*reply)->contains("result") ? (*reply)->at("result") : Json();
  }

  // The test's calls run one at a time, so the core is never locked between them.
  const core::Corvelin& engine() { return **core_->try_read(); }

  // Entries go into the live core's log, the same one security.audit_log pages.
  void record(int count) { record_gate_rejections(*engine().audit_log(), count); }
};

// A written time: both members, whatever their values.
void expect_time(const Json& time) {
  // A failed ASSERT only ends this helper, not the calling test.
  ASSERT_TRUE(time.is_object()) << time;
  EXPECT_EQ(time.size(), 2u);
  EXPECT_TRUE(time.at("secs_since_epoch").is_number_unsigned());
  EXPECT_TRUE(time.at("nanos_since_epoch").is_number_unsigned());
}

// Collects each event's seq in page order.
std::vector<std::uint64_t> seqs_of(const Json& page) {
  std::vector<std::uint64_t> out;
  for (const auto& event : page.at("events")) out.push_back(event.at("seq").get<std::uint64_t>());
  return out;
}

TEST_F(SecurityMethodsTest, AuditLogPagesBySinceSeqAndLimitWithLenientDefaults) {
  // The start's lifecycle entry (seq 1) and 1100 more in a log of 1024:
  // seqs 78 to 1101 are held, the older ones are gone.
  record(1100);
  struct Case {
    const char* params;
    std::uint64_t first;  // the first seq returned; 0 for none
    std::uint64_t count;
  };
  // since_seq is exclusive, so 1095 returns 1096 through 1101, six entries. A since_seq at or past
  // the latest returns nothing, even the largest unsigned value, and so does limit 0. The default
  // limit is 100, and larger limits are capped at 1000.
  const Case cases[] = {
      {"", 78, 100},
      {R"({})", 78, 100},
      {R"({"since_seq":5})", 78, 100},  // below the oldest held: the held entries only
      {R"({"since_seq":1095})", 1096, 6},
      {R"({"since_seq":1095,"limit":2})", 1096, 2},
      {R"({"since_seq":1101})", 0, 0},
      {R"({"since_seq":5000})", 0, 0},
      {R"({"since_seq":18446744073709551615})", 0, 0},
      {R"({"limit":0})", 0, 0},
      {R"({"limit":999})", 78, 999},
      {R"({"limit":1000})", 78, 1000},
      {R"({"limit":5000})", 78, 1000},
      {R"({"limit":18446744073709551615})", 78, 1000},
      // Malformed members and params fall back to since_seq 0 and limit 100.
      {R"({"limit":-5})", 78, 100},
      {R"({"limit":2.5})", 78, 100},
      {R"({"limit":"10"})", 78, 100},
      {R"({"since_seq":-1})", 78, 100},
      {R"({"since_seq":1.5})", 78, 100},
      {R"({"since_seq":"1095"})", 78, 100},
      {R"([{"since_seq":1095,"limit":2}])", 78, 100},
      {R"("since_seq")", 78, 100},
  };
  for (const auto& c : cases) {
    const Json page = result("security.audit_log", c.params);
    // latest_seq reports the newest seq whatever the page holds, even an empty page.
    EXPECT_EQ(page.at("latest_seq"), 1101u) << c.params;
    EXPECT_EQ(page.at("count"), c.count) << c.params;
    std::vector<std::uint64_t> expected;
    // The expected seqs run consecutively from first.
    for (std::uint64_t i = 0; i < c.count; ++i) expected.push_back(c.first + i);
    EXPECT_EQ(seqs_of(page), expected) << c.params;
  }
  // Reading pages writes nothing.
  EXPECT_EQ(latest_seq(), 1101u);
}

TEST_F(SecurityMethodsTest, AuditLogEntriesCarryTheirMembersInKeyOrder) {
  record(1);
  // since_seq 1 skips the start's lifecycle entry, so only the recorded rejection, seq 2, comes
  // back.
  Json page = result("security.audit_log", R"({"since_seq":1})");
  ASSERT_EQ(page.at("events").size(), 1u);
  Json& event = page.at("events").at(0);
  expect_time(event.at("timestamp"));
  // The timestamp's values vary, so it is checked for shape and removed before the exact
  // comparison; the other members print in key order.
  event.erase("timestamp");
  EXPECT_EQ(json::to_compact(page),
            R"({"count":1,"events":[{"kind":{"GateRejection":{"method":"m0","origin":"Remote"}},"seq":2,)"
            R"("severity":"Warn","source":"MethodGate"}],"latest_seq":2})");
}

TEST_F(SecurityMethodsTest, DetectRecordsOneEntryPerThreatInTheOrderReturned) {
  core::Config config = quiet_config();
  config.lineage_id = "alpha";                 // the local verifier cannot tell: Medium UnknownLineage
  config.detection.dos_load_threshold = -1.0;  // any load is above it: High DenialOfService
  rebuild_core(config, true);
  for (int i = 0; i < 3; ++i) engine().detector().record_rpc_outcome(false);  // Critical ConnectivityAnomaly

  // Entries after this seq are exactly the ones detect writes.
  const std::uint64_t before = latest_seq();
  const Json threats = result("security.detect");
  ASSERT_EQ(threats.size(), 3u) << threats;
  const Json page = result("security.audit_log", fmt::format(R"({{"since_seq":{}}})", before));
  ASSERT_EQ(page.at("count"), 3u) << page;
  const char* const kinds[] = {"UnknownLineage", "DenialOfService", "ConnectivityAnomaly"};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& threat = threats.at(i);
    const Json& entry = page.at("events").at(i);
    EXPECT_EQ(entry.at("seq"), before + 1 + i);
    // Every entry is Warn whatever the threat's severity; the threat's own severity is kept in the
    // ThreatDetected fields.
    EXPECT_EQ(entry.at("severity"), "Warn");
    EXPECT_EQ(entry.at("source"), "ThreatDetection");
    const Json& fields = entry.at("kind").at("ThreatDetected");
    EXPECT_EQ(fields.at("threat_id"), threat.at("id"));
    EXPECT_EQ(fields.at("severity"), threat.at("severity"));
    EXPECT_EQ(fields.at("source"), threat.at("source"));
    EXPECT_TRUE(threat.at("threat_type").contains(kinds[i])) << threat;
    // In the audit entry, threat_type is flattened to text that starts with the kind name followed
    // by a brace.
    EXPECT_TRUE(fields.at("threat_type").get<std::string>().starts_with(fmt::format("{} {{ ", kinds[i]))) << fields;
  }
  EXPECT_EQ(json::to_compact(page.at("events").at(0).at("kind")),
            fmt::format(R"({{"ThreatDetected":{{"severity":"Medium","source":"verifier-unavailable",)"
                        R"("threat_id":"{}","threat_type":"UnknownLineage {{ peer_id: \"alpha\", lineage: None }}"}}}})",
                        threats.at(0).at("id").get<std::string>()));
  EXPECT_EQ(json::to_compact(page.at("events").at(1).at("kind").at("ThreatDetected").at("severity")), R"("High")");
  EXPECT_EQ(json::to_compact(page.at("events").at(2).at("kind").at("ThreatDetected").at("severity")),
            R"("Critical")");
  // The pass counted its threats; the handler added nothing to the counter.
  EXPECT_EQ(result("security.metrics").at("threats").at("detected"), 3u);
}

TEST_F(SecurityMethodsTest, DetectThatFindsNothingOrFailsWritesNoEntry) {
  EXPECT_EQ(call_security("security.detect"), success("[]"));
  EXPECT_TRUE(new_audit().empty());

  // Poisoning the spawn tracker makes the detection pass fail. The error comes back as -32603,
  // with no entry written and no threat counted.
  engine().detector().spawn_tracker().poison();
  EXPECT_EQ(call_security("security.detect"), failure(-32603, "internal error: spawn_tracker lock poisoned"));
  EXPECT_TRUE(new_audit().empty());
  EXPECT_EQ(result("security.metrics").at("threats").at("detected"), 0u);
}

TEST_F(SecurityMethodsTest, MetricsGainAnHttpMemberOnceARequestWasScreened) {
  // The http member is absent before any screening.
  Json metrics = result("security.metrics");
  expect_time(metrics.at("last_updated"));
  metrics.erase("last_updated");
  EXPECT_EQ(json::to_compact(metrics),
            R"({"defense":{"alerts_sent":0,"connections_quarantined":0},"scanning":{"performed":0},)"
            R"("threats":{"detected":0,"mitigated":0}})");

  // Counters are raised directly on the core, without a real request. After one screened request
  // and one warn, http appears with all four of its counters.
  core::metric_add(engine().metrics().requests_screened);
  core::metric_add(engine().metrics().warns);
  metrics = result("security.metrics");
  metrics.erase("last_updated");
  EXPECT_EQ(json::to_compact(metrics),
            R"({"defense":{"alerts_sent":0,"connections_quarantined":0},)"
            R"("http":{"allows":0,"blocks":0,"requests_screened":1,"warns":1},"scanning":{"performed":0},)"
            R"("threats":{"detected":0,"mitigated":0}})");
}

TEST_F(SecurityMethodsTest, EachScanReportsTheSelfNodeAndCountsOnce) {
  // Each scan reports one node and an empty topology, raises scanning.performed by exactly one and
  // writes no audit entry.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    const Json scan = result("security.scan");
    EXPECT_EQ(json::to_compact(scan.at("topology")), "[]");
    ASSERT_EQ(scan.at("nodes").size(), 1u) << scan;
    EXPECT_TRUE(scan.contains("scan_time") && scan.contains("scope")) << scan;
    EXPECT_EQ(result("security.metrics").at("scanning").at("performed"), n);
  }
  EXPECT_TRUE(new_audit().empty());
}

}  // namespace
}  // namespace corvelin::ipc
