/*
 * Exercises the dispatcher's defense methods end to end through DispatchFixture: security.respond,
 * response.evaluate, defense.quarantine, defense.release, defense.status and threat.report. Each
 * case sends a request line in enforced mode and checks the exact reply. It then inspects the
 * core's metrics, the sorted quarantine map, the audit entries written since the last look and,
 * where it matters, quarantine.json on disk. threat_params builds the threat text, and Counts
 * gathers three counters so a case can compare before and after. refuses probes the front as a
 * remote peer and drains the audit afterwards, so later audit checks see only what the methods
 * wrote.
 */
#include "server/ipc/dispatch/defense.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "core/defense/quarantine_file.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using corvelin::testing::read_file;
using corvelin::testing::write_file;
using json::Json;

// A method that a peer which is not quarantined is served in enforced mode, so refuses can tell a
// refusal from a normal answer.
constexpr std::string_view kProbe = "auth.mode";
// The exact reply kProbe gets when the peer is not quarantined; refuses treats any other text as a
// refusal.
const std::string kServed = success(R"({"mode":"enforced"})");

// A threat from 10.0.0.9 as an object; `drop` names a member to leave out.
std::string threat_params(std::string_view severity, std::string_view confidence, std::string_view drop = {}) {
  // The array order sets the member order of the output. Values are inserted verbatim except
  // severity, which gets quoted, so a case can pass a quoted string as confidence (for example
  // "\"high\"") to provoke a type error.
  const std::pair<std::string_view, std::string> members[] = {
      {"id", R"("t-7")"},
      {"threat_type", R"({"IntrusionAttempt":{"attack_type":"scan","signature":"syn"}})"},
      {"severity", fmt::format(R"("{}")", severity)},
      {"source", R"("10.0.0.9")"},
      {"target", R"("corvelin")"},
      {"detected_at", R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5})"},
      {"description", R"("port sweep")"},
      {"confidence", std::string(confidence)},
  };
  // Every threat begins with an unknown member, so each case also shows that extra members are
  // ignored. Since the object is never empty, each real member can be appended with a leading
  // comma.
  std::string out = R"({"extra":true)";
  for (const auto& [key, value] : members) {
    // An empty drop matches no key, so all eight members appear; threat_params("High", "0.7") ends
    // with ,"confidence":0.7}.
    if (key != drop) out += fmt::format(R"(,"{}":{})", key, value);
  }
  return out + "}";
}

// Three metric counters compared as one value; the defaulted == and the operator<< below let
// EXPECT_EQ compare them and print them on failure.
struct Counts {
  std::uint64_t mitigated = 0;
  std::uint64_t quarantined = 0;
  std::uint64_t alerts = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Lets gtest show a Counts in failure messages.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{mitigated " << c.mitigated << ", quarantined " << c.quarantined << ", alerts " << c.alerts << "}";
}

class DefenseMethodsTest : public DispatchFixture {
 protected:
  // A Unix caller in enforced mode: served without gate log lines or audit
  // entries, so the audit log shows only what the method wrote.
  std::string invoke(std::string_view method, std::string_view params = {}) {
    return call(request_line(method, params), AuthMode::Enforced);
  }

  // Parses the reply strictly and returns its result member, or a null Json after a failed
  // expectation, so the rest of the test still runs.
  Json result(std::string_view method, std::string_view params = {}) {
    const auto reply = json::parse_strict(invoke(method, params));
    EXPECT_TRUE(reply && (*reply)->contains("result")) << method;
    return reply && (*reply)->contains("result") ? (*reply)->at("result") : Json();
  }

  Counts counts() {
    const auto s = (*core_->try_read())->metrics().snapshot();
    return {s.threats_mitigated, s.connections_quarantined, s.alerts_sent};
  }

  // Sorted so comparisons do not depend on the map's iteration order.
  std::vector<std::string> quarantined_sources() {
    std::vector<std::string> out;
    for (const auto& [key, record] : (*core_->try_read())->defense().quarantine_snapshot()) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether a remote peer with this source is refused by the dispatcher front.
  bool refuses(const std::string& source) {
    // remote(source) presents the given text as a remote peer's source. new_audit drains whatever
    // the probe left, so the caller's next audit check sees only method entries.
    const std::string reply = call(request_line(kProbe), AuthMode::Enforced, remote(source));
    new_audit();
    if (reply == kServed) return false;
    // Any reply other than kServed must be exactly this refusal, naming the peer's full text
    // including its port.
    EXPECT_EQ(reply, failure(-32001, fmt::format("source '{}' is quarantined", source)));
    return true;
  }

  // A pointer to member lets one helper clear any bool flag of a default Config, such as
  // auto_defense or threat_detection.
  core::Config config_without(bool core::Config::*flag) {
    core::Config config;
    config.*flag = false;
    return config;
  }
};

// One refused call: the expected -32602 message for the given method and params.
struct RefusalCase {
  const char* method;
  std::string params;  // empty: no params member
  std::string message;
};

TEST_F(DefenseMethodsTest, BadParamsAreRefusedAndChangeNothing) {
  // Bytes are counted, not characters: 512 two-byte characters and one more byte.
  std::string too_long;
  for (int i = 0; i < 512; ++i) too_long += "\u00e9";
  too_long += "a";
  const std::string too_long_params = fmt::format(R"({{"source":"{}"}})", too_long);
  std::string too_long_threat = threat_params("Critical", "0.99");
  too_long_threat.replace(too_long_threat.find("10.0.0.9"), 8, too_long);
  const RefusalCase cases[] = {
      {"security.respond", "", "params required"},
      {"security.respond", "null", "params required"},
      {"security.respond", threat_params("Critical", "0.99", "confidence"),
       "invalid threat: missing field `confidence`"},
      {"security.respond", threat_params("critical", "0.99"),
       "invalid threat: unknown variant `critical`, expected one of `Low`, `Medium`, `High`, `Critical`"},
      {"security.respond", R"(["t-7"])", "invalid threat: invalid length 1, expected struct Threat with 8 elements"},
      {"security.respond", R"("t-7")", "invalid threat: invalid type: string \\\"t-7\\\", expected struct Threat"},
      {"response.evaluate", "", "params required"},
      {"response.evaluate", threat_params("High", "\"high\""),
       "invalid threat: invalid type: string \\\"high\\\", expected f64"},
      {"defense.quarantine", "", "params required"},
      {"defense.quarantine", R"({"source":""})", "source (string) required"},
      {"defense.quarantine", R"({"source":5})", "source (string) required"},
      {"defense.quarantine", R"({"reason":"x"})", "source (string) required"},
      {"defense.quarantine", R"(["10.0.0.5"])", "source (string) required"},
      {"defense.release", "", "params required"},
      {"defense.release", R"({"source":""})", "source (string) required"},
      {"defense.release", R"({"source":null})", "source (string) required"},
      {"defense.quarantine", too_long_params, "source is longer than 1024 bytes"},
      {"defense.release", too_long_params, "source is longer than 1024 bytes"},
      {"security.respond", too_long_threat, "invalid threat: source is longer than 1024 bytes"},
  };
  // Seeds a record so a refused release has something it must leave in place.
  quarantine("10.0.0.5");
  quarantine(too_long);  // only by the engine itself: the refused release must leave it
  new_audit();
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(c.method, c.params), failure(-32602, c.message)) << c.method << " " << c.params;
  }
  // Counts{} is all zero: no refusal moved a counter.
  EXPECT_EQ(counts(), Counts{});
  EXPECT_TRUE(new_audit().empty());
  EXPECT_EQ(quarantined_sources(), (std::vector<std::string>{"10.0.0.5", too_long}));
}

// Exactly 1024 one-byte characters are accepted by both quarantine and release, the counterpart of
// the 1025-byte refusals above.
TEST_F(DefenseMethodsTest, ASourceOfExactlyTheBoundIsAccepted) {
  const std::string longest(1024, 'x');
  const std::string params = fmt::format(R"({{"source":"{}"}})", longest);
  EXPECT_EQ(invoke("defense.quarantine", params),
            success(fmt::format(R"({{"source":"{}","status":"quarantined"}})", longest)));
  EXPECT_EQ(quarantined_sources(), std::vector<std::string>{longest});
  EXPECT_EQ(invoke("defense.release", params), success(fmt::format(R"({{"released":true,"source":"{}"}})", longest)));
  EXPECT_TRUE(quarantined_sources().empty());
}

struct ResponseCase {
  const char* severity;
  const char* confidence;
  const char* action;
  const char* reason;
  Counts added;
  bool quarantines;
};

// The bounds are 0.9 (Critical) and 0.7 (High), compared strictly.
constexpr std::string_view kSweep = "port sweep";
// Both thresholds are strict: Critical at 0.9 is not above 0.9 and falls to MonitorAndAlert, while
// High at 0.71 is above 0.7 and gives QuarantineAndAlert. Medium and Low get MonitorAndAlert even
// at confidence 1. A plain Quarantine counts no alert.
const ResponseCase kResponses[] = {
    {"Critical", "0.95", "Quarantine", "Critical threat detected: ", {1, 1, 0}, true},
    {"Critical", "0.9", "MonitorAndAlert", "Potential threat detected: ", {1, 0, 1}, false},
    {"High", "0.71", "QuarantineAndAlert", "High severity threat: ", {1, 1, 1}, true},
    {"High", "0.7", "MonitorAndAlert", "Potential threat detected: ", {1, 0, 1}, false},
    {"High", "1", "QuarantineAndAlert", "High severity threat: ", {1, 1, 1}, true},
    {"Medium", "1.0", "MonitorAndAlert", "Potential threat detected: ", {1, 0, 1}, false},
    {"Low", "0", "MonitorAndAlert", "Potential threat detected: ", {1, 0, 1}, false},
};

TEST_F(DefenseMethodsTest, RespondAppliesCountsAndAuditsTheAction) {
  for (const auto& c : kResponses) {
    // The counters keep growing across iterations, so each case compares deltas rather than
    // totals.
    const Counts before = counts();
    EXPECT_EQ(invoke("security.respond", threat_params(c.severity, c.confidence)),
              success(fmt::format(R"({{"action":"{}","status":"ok"}})", c.action)))
        << c.severity << " " << c.confidence;
    const Counts after = counts();
    EXPECT_EQ((Counts{after.mitigated - before.mitigated, after.quarantined - before.quarantined,
                      after.alerts - before.alerts}),
              c.added)
        << c.severity << " " << c.confidence;
    // Each response writes exactly one Warn entry naming the chosen action and the threat id.
    EXPECT_EQ(new_audit(),
              std::vector<std::string>{fmt::format(
                  R"(Warn DefenseEngine {{"DefenseAction":{{"action":"{}","threat_id":"t-7"}}}})", c.action)});
    EXPECT_EQ(quarantined_sources(), c.quarantines ? std::vector<std::string>{"10.0.0.9"} : std::vector<std::string>{});
    if (c.quarantines) {
      // The peer carries a port but the record has none, so this also shows the front looks a peer
      // up without its port.
      EXPECT_TRUE(refuses("10.0.0.9:1234"));
      const Json status = result("defense.status");
      EXPECT_EQ(json::to_compact(status["quarantined"]),
                R"([{"reason":"port sweep","source":"10.0.0.9","threat_id":"t-7"}])");
    }
    // Releasing here gives each case an empty map to start from.
    release("10.0.0.9");
  }
}

// The array form lists the eight Threat members in order: id, threat_type, severity, source,
// target, detected_at, description, confidence.
TEST_F(DefenseMethodsTest, RespondAcceptsTheArrayFormOfAThreat) {
  const std::string params =
      R"(["t-8",{"DenialOfService":{"resource":"cpu","current_level":0.97}},"Critical","203.0.113.4","corvelin",)"
      R"({"secs_since_epoch":1,"nanos_since_epoch":0},"load spike",0.99])";
  EXPECT_EQ(invoke("security.respond", params), success(R"({"action":"Quarantine","status":"ok"})"));
  EXPECT_EQ(quarantined_sources(), std::vector<std::string>{"203.0.113.4"});
}

TEST_F(DefenseMethodsTest, EvaluateOnlyReportsTheDecision) {
  for (const auto& c : kResponses) {
    // In these cases, requires_approval is true exactly when the action is MonitorAndAlert.
    const bool approval = std::string_view(c.action) == "MonitorAndAlert";
    // The reason is the case's prefix followed by the threat's description, "port sweep".
    EXPECT_EQ(
        invoke("response.evaluate", threat_params(c.severity, c.confidence)),
        success(fmt::format(R"({{"action_type":"{}","reason":"{}{}","requires_approval":{},"target":"10.0.0.9"}})",
                            c.action, c.reason, kSweep, approval)))
        << c.severity << " " << c.confidence;
  }
  // Evaluate alone: no counter, audit entry or quarantine record results from the whole table.
  EXPECT_EQ(counts(), Counts{});
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(quarantined_sources().empty());
}

TEST_F(DefenseMethodsTest, ADisabledEngineActsOnNothingButStillCountsTheResponse) {
  rebuild_core(config_without(&core::Config::auto_defense), true);
  EXPECT_EQ(invoke("security.respond", threat_params("Critical", "0.99")),
            success(R"({"action":"MonitorAndAlert","status":"ok"})"));
  // A Critical 0.99 threat that would otherwise be quarantined is counted as mitigated with one
  // alert, and nothing is quarantined.
  EXPECT_EQ(counts(), (Counts{1, 0, 1}));
  EXPECT_EQ(new_audit(), std::vector<std::string>{
                             R"(Warn DefenseEngine {"DefenseAction":{"action":"MonitorAndAlert","threat_id":"t-7"}})"});
  EXPECT_TRUE(quarantined_sources().empty());

  EXPECT_EQ(invoke("response.evaluate", threat_params("Critical", "0.99")),
            success(R"({"action_type":"MonitorAndAlert","reason":"defense engine disabled — advisory only",)"
                    R"("requires_approval":true,"target":"10.0.0.9"})"));
  // With auto_defense cleared, status reports both enabled and auto_response as false.
  EXPECT_EQ(invoke("defense.status"),
            success(R"({"auto_response":false,"enabled":false,"quarantined":[],"quarantined_count":0})"));
  // Manual quarantine does not depend on the engine being enabled.
  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"10.0.0.5"})"),
            success(R"({"source":"10.0.0.5","status":"quarantined"})"));
  EXPECT_TRUE(refuses("10.0.0.5:80"));
}

TEST_F(DefenseMethodsTest, QuarantineAndReleaseByHand) {
  // The quarantine file lives in the fixture's temporary data directory.
  const std::filesystem::path file = dir_.path() / "quarantine.json";
  // A non-string reason (7) and a null threat_id are accepted; the status below shows them
  // replaced by "manual quarantine" and "manual".
  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"10.0.0.5","reason":7,"threat_id":null})"),
            success(R"({"source":"10.0.0.5","status":"quarantined"})"));
  EXPECT_EQ(new_audit(),
            std::vector<std::string>{
                R"x(Warn DefenseEngine {"DefenseAction":{"action":"Quarantine(10.0.0.5)","threat_id":"manual"}})x"});
  EXPECT_EQ(json::to_compact(result("defense.status")),
            R"({"auto_response":true,"enabled":true,"quarantined":[{"reason":"manual quarantine","source":"10.0.0.5",)"
            R"("threat_id":"manual"}],"quarantined_count":1})");
  // The file is written with a space after each colon, so the search matches that spacing.
  EXPECT_NE(read_file(file).find(R"("source": "10.0.0.5")"), std::string::npos);
  EXPECT_TRUE(refuses("10.0.0.5:41000"));

  // Again for the same source: one record, the later reason and threat id, audited again.
  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"10.0.0.5","reason":"","threat_id":"t-9"})"),
            success(R"({"source":"10.0.0.5","status":"quarantined"})"));
  EXPECT_EQ(new_audit(),
            std::vector<std::string>{
                R"x(Warn DefenseEngine {"DefenseAction":{"action":"Quarantine(10.0.0.5)","threat_id":"t-9"}})x"});
  // An empty-string reason is kept as given, unlike the non-string 7 earlier, which fell back to
  // the default.
  EXPECT_EQ(json::to_compact(result("defense.status")["quarantined"]),
            R"([{"reason":"","source":"10.0.0.5","threat_id":"t-9"}])");

  EXPECT_EQ(invoke("defense.release", R"({"source":"10.0.0.5"})"), success(R"({"released":true,"source":"10.0.0.5"})"));
  // A release is audited at Info, with "release" as its threat id.
  EXPECT_EQ(new_audit(),
            std::vector<std::string>{
                R"x(Info DefenseEngine {"DefenseAction":{"action":"Release(10.0.0.5)","threat_id":"release"}})x"});
  // The rewritten file no longer names the source anywhere.
  EXPECT_EQ(read_file(file).find("10.0.0.5"), std::string::npos);
  EXPECT_FALSE(refuses("10.0.0.5:41000"));

  // Releasing a source that is absent still succeeds, but reports released false and writes no
  // audit entry.
  EXPECT_EQ(invoke("defense.release", R"({"source":"10.0.0.5"})"),
            success(R"({"released":false,"source":"10.0.0.5"})"));
  EXPECT_TRUE(new_audit().empty());
  EXPECT_EQ(counts(), Counts{});  // connections_quarantined counts engine responses only
}

// One pairing of quarantined text and connecting peer, and whether the front refuses that peer.
struct KeyCase {
  const char* quarantined;  // as the caller wrote it
  const char* peer;         // the remote connection's source
  bool refused;
};

// The map key is the caller's text; the front looks a peer up by its address
// without brackets or port, an IPv4-mapped address as IPv4.
TEST_F(DefenseMethodsTest, ACallersTextIsTheKeyThePeersAddressIsLookedUpBy) {
  const KeyCase cases[] = {
      {"2001:db8::7", "[2001:db8::7]:5000", true},         {"2001:db8::7", "[2001:db8::8]:5000", false},
      {"[2001:db8::7]:5000", "[2001:db8::7]:5000", false}, {"127.0.0.1", "[::ffff:127.0.0.1]:6000", true},
      {"10.0.0.5:41000", "10.0.0.5:41000", false},
  };
  for (const auto& c : cases) {
    const std::string params = fmt::format(R"({{"source":"{}"}})", c.quarantined);
    EXPECT_EQ(invoke("defense.quarantine", params),
              success(fmt::format(R"({{"source":"{}","status":"quarantined"}})", c.quarantined)));
    EXPECT_EQ(quarantined_sources(), std::vector<std::string>{c.quarantined});
    EXPECT_EQ(refuses(c.peer), c.refused) << c.quarantined << " / " << c.peer;
    EXPECT_EQ(invoke("defense.release", params),
              success(fmt::format(R"({{"released":true,"source":"{}"}})", c.quarantined)));
    // After release the same peer is served again, so no case leaks into the next.
    EXPECT_FALSE(refuses(c.peer)) << c.peer;
  }
}

// A failed write must not undo or deny a change in force, nor be answered as
// if the change would survive a restart; the next write that succeeds
// carries every change made meanwhile.
TEST_F(DefenseMethodsTest, AChangeThatCannotBeWrittenHoldsInMemoryAndIsAnsweredAsNotPersisted) {
  // Captures corvelin logging at warn and above, so the persist-failure warnings can be counted.
  corvelin::testing::LogCapture capture("corvelin=warn");
  // A data directory that is a plain file cannot take quarantine.json.
  std::filesystem::remove_all(dir_.path());
  write_file(dir_.path(), "not a directory");
  const auto file = dir_.path() / "quarantine.json";
  // Each change that cannot be written gets -32603 carrying the path and the OS error text.
  const std::string not_persisted = failure(
      -32603, fmt::format("defense error: the change is in effect but was not persisted to {}: Not a directory (os "
                          "error 20)",
                          file.string()));

  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"198.51.100.3"})"), not_persisted);
  // Although the write failed, the quarantine is in force at the front.
  EXPECT_TRUE(refuses("198.51.100.3:443"));
  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"198.51.100.4"})"), not_persisted);
  // A release that cannot be written still takes effect in memory, as the next probe shows.
  EXPECT_EQ(invoke("defense.release", R"({"source":"198.51.100.4"})"), not_persisted);
  EXPECT_FALSE(refuses("198.51.100.4:443"));
  EXPECT_EQ(invoke("security.respond", threat_params("Critical", "0.99")), not_persisted);
  EXPECT_TRUE(refuses("10.0.0.9:443"));
  EXPECT_EQ(counts(), (Counts{1, 1, 0}));  // the response happened
  // The four failed writes are one lasting fault: its line comes at most
  // once a minute (none here when an earlier case of this process logged it
  // within the minute), the others counted.
  const auto defense_warnings = capture.messages("WARN", "corvelin_core::defense");
  // At most one "Quarantine persist failed" warning across the four failures.
  EXPECT_LE(std::count_if(defense_warnings.begin(), defense_warnings.end(),
                          [](const std::string& m) { return m.starts_with("Quarantine persist failed: "); }),
            1)
      << ::testing::PrintToString(defense_warnings);

  // Removing the plain file lets the next write succeed, as the release reply below shows.
  std::filesystem::remove(dir_.path());
  EXPECT_EQ(invoke("defense.release", R"({"source":"10.0.0.9"})"),
            success(R"({"released":true,"source":"10.0.0.9"})"));
  EXPECT_EQ(quarantined_sources(), std::vector<std::string>{"198.51.100.3"});
  const auto on_disk = core::quarantine_map_from_text(read_file(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_TRUE(on_disk->contains("198.51.100.3"));
}

TEST_F(DefenseMethodsTest, ThreatReportRunsOnePassAndShowsCountersAndDefense) {
  core::Config config;
  config.lineage_id = "corvelin-7";  // the local verifier cannot tell: one Medium threat at least
  rebuild_core(config, true);
  // A record puts something into the report's defense section.
  quarantine("10.0.0.5");
  const Json report = result("threat.report");
  ASSERT_TRUE(report.is_object());
  const Json& threats = report["threats"];
  ASSERT_TRUE(threats.is_array() && !threats.empty());
  // After one pass on a fresh core, the detected counter equals the threats that pass returned.
  EXPECT_EQ(report["threat_count"], threats.size());
  EXPECT_EQ(report["metrics"]["threats"]["detected"], threats.size());
  EXPECT_TRUE(report["metrics"].contains("last_updated"));
  // The report's defense section is the same object defense.status returns.
  EXPECT_EQ(json::to_compact(report["defense"]), json::to_compact(result("defense.status")));
  const Json& first = threats[0];
  EXPECT_EQ(first["severity"], "Medium");
  EXPECT_EQ(first["source"], "verifier-unavailable");
  EXPECT_TRUE(first["type"].get<std::string>().starts_with(R"(UnknownLineage { peer_id: ")")) << first["type"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // Each threat has exactly these six members in this order; detected_at and target do not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "description", "id", "severity", "source", "type"}));
  EXPECT_TRUE(new_audit().empty());  // no ThreatDetected entries from a report

  // A second pass adds its threats to the counter again.
  const Json again = result("threat.report");
  // The second pass adds its own count to the first pass's total.
  EXPECT_EQ(again["metrics"]["threats"]["detected"], threats.size() + again["threat_count"].get<std::size_t>());
}

TEST_F(DefenseMethodsTest, ThreatReportWithoutThreatsAndWithAFailedPass) {
  // With threat_detection cleared, a pass finds nothing and the counter stays at zero.
  rebuild_core(config_without(&core::Config::threat_detection), true);
  const Json report = result("threat.report");
  EXPECT_EQ(report["threat_count"], 0);
  EXPECT_EQ(report["threats"], Json::array());
  EXPECT_EQ(report["metrics"]["threats"]["detected"], 0);

  rebuild_core(core::Config{}, true);
  (*core_->try_read())->detector().spawn_tracker().poison();
  // A failed pass is answered -32000 with the detector's error text.
  EXPECT_EQ(invoke("threat.report"),
            failure(-32000, "threat detection failed: internal error: spawn_tracker lock poisoned"));
  // A failed pass adds nothing to threats_detected.
  EXPECT_EQ((*core_->try_read())->metrics().snapshot().threats_detected, 0u);
}

}  // namespace
}  // namespace corvelin::ipc
