/*
 * Tests the forwarding of audit-log entries to two RPC targets. It covers the exact JSON params
 * built for `dag.event.append` and `braid.create`, the loop settings read from the environment,
 * and the order in which one target's endpoint is resolved. It also covers `forward_to_target`
 * without an endpoint and `run_forwarding_loop` itself. The loop tests run on a real runtime
 * against fake peers and check the requests sent, log lines, retries of refused entries,
 * suppression of repeated failures, batching, reports of entries dropped unread, and cancellation.
 */
#include "integrations/forwarding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {
namespace {

using namespace std::chrono_literals;
using core::AuditCategory;
using core::AuditEntry;
using core::AuditSeverity;
using corvelin::testing::FakePeer;
using corvelin::testing::LogCapture;
using corvelin::testing::run_here;
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;

// Every field is fixed, including a nonzero nanosecond part, so the params can be compared as
// whole compact strings.
AuditEntry threat_entry() {
  AuditEntry entry;
  entry.seq = 7;
  entry.timestamp = WallTime{1700000000, 123456789};
  entry.category = AuditCategory::ThreatDetection;
  entry.severity = AuditSeverity::Critical;
  entry.event = core::audit_events::ThreatDetected("t-1", "UnknownLineage", "Critical", "10.0.0.9");
  entry.correlation_id = "corr-1";
  return entry;
}

// DAG params put seq, severity, timestamp and the category (as `event_source`) at top level beside
// constant type and source fields. Braid params nest the same four under `anchor`. Both carry the
// event as a one-key payload object named after the event.
TEST(ForwardingParamsTest, DagEventAndBraidCarryTheEntry) {
  const AuditEntry entry = threat_entry();
  EXPECT_EQ(json::to_compact(dag_event_params(entry)),
            R"({"correlation_id":"corr-1","event_source":"ThreatDetection","event_type":"security_audit",)"
            R"("payload":{"ThreatDetected":{"severity":"Critical","source":"10.0.0.9","threat_id":"t-1",)"
            R"("threat_type":"UnknownLineage"}},"seq":7,"severity":"Critical","source_vantyl":"corvelin",)"
            R"("timestamp":{"nanos_since_epoch":123456789,"secs_since_epoch":1700000000}})");
  EXPECT_EQ(json::to_compact(braid_create_params(entry)),
            R"({"anchor":{"seq":7,"severity":"Critical","source":"ThreatDetection",)"
            R"("timestamp":{"nanos_since_epoch":123456789,"secs_since_epoch":1700000000}},)"
            R"("braid_type":"security_attestation","correlation_id":"corr-1",)"
            R"("payload":{"ThreatDetected":{"severity":"Critical","source":"10.0.0.9","threat_id":"t-1",)"
            R"("threat_type":"UnknownLineage"}},"source":"corvelin"})");
}

// A missing correlation id is written as null, the largest `uint64_t` is written in full as an
// unsigned number, and a timestamp before the epoch comes out as zero seconds and zero
// nanoseconds.
TEST(ForwardingParamsTest, MissingCorrelationIsNullAndLargeSeqStaysUnsigned) {
  AuditEntry entry;
  entry.seq = std::numeric_limits<std::uint64_t>::max();
  entry.timestamp = WallTime{-5, 0};  // a clock set before the epoch
  entry.category = AuditCategory::MethodGate;
  entry.severity = AuditSeverity::Warn;
  entry.event = core::audit_events::GateRejection("zarn.negotiate", "uds");
  EXPECT_EQ(json::to_compact(dag_event_params(entry)),
            R"({"correlation_id":null,"event_source":"MethodGate","event_type":"security_audit",)"
            R"("payload":{"GateRejection":{"method":"zarn.negotiate","origin":"uds"}},)"
            R"("seq":18446744073709551615,"severity":"Warn","source_vantyl":"corvelin",)"
            R"("timestamp":{"nanos_since_epoch":0,"secs_since_epoch":0}})");
  EXPECT_EQ(json::to_compact(braid_create_params(entry)["correlation_id"]), "null");
}

// The three settings of the loop, each read through its own variable.
class ForwardingEnvTest : public ::testing::Test {
 protected:
  // All three variables are cleared in `SetUp`, so each test starts from the defaults.
  ScopedEnv interval_{"CORVELIN_FORWARD_INTERVAL"};
  ScopedEnv timeout_{"CORVELIN_FORWARD_TIMEOUT"};
  ScopedEnv severity_{"CORVELIN_FORWARD_MIN_SEVERITY"};

  void SetUp() override {
    interval_.unset();
    timeout_.unset();
    severity_.unset();
  }
};

// Defaults: a 10 s period, a 5 s call timeout, both targets enabled and `Warn` as the minimum. The
// given log is held as the same pointer.
TEST_F(ForwardingEnvTest, DefaultsAndTargets) {
  auto log = core::SecurityAuditLog::create(8);
  const ForwardingConfig config = forwarding_config_from_env(log);
  EXPECT_EQ(config.interval, 10s);
  EXPECT_EQ(config.timeout, 5s);
  EXPECT_TRUE(config.dag_enabled);
  EXPECT_TRUE(config.braid_enabled);
  EXPECT_EQ(config.min_severity, AuditSeverity::Warn);
  EXPECT_EQ(config.audit_log, log);
}

// Values are unsigned decimals with an optional `+`. Zero is raised to 1 s for the interval but
// kept for the timeout. Any suffix, sign, blank or invalid UTF-8 falls back to the defaults. 2^64
// overflows 64 bits and also falls back, while 2^64 − 1 and 2^63 parse but exceed the seconds
// range and saturate to its maximum.
TEST_F(ForwardingEnvTest, SecondsAreStrictUnsignedAndSaturate) {
  constexpr auto kMax = std::chrono::seconds::max();
  struct Case {
    const char* value;
    std::chrono::seconds interval;
    std::chrono::seconds timeout;
  };
  const Case cases[] = {
      {"+15", 15s, 15s},
      {"0", 1s, 0s},  // a zero period would make passes run back to back
      {"1", 1s, 1s},
      {"15s", 10s, 5s},
      {"-1", 10s, 5s},
      {"", 10s, 5s},
      {"+", 10s, 5s},
      {" 3", 10s, 5s},
      {"18446744073709551616", 10s, 5s},
      {"18446744073709551615", kMax, kMax},
      {"9223372036854775808", kMax, kMax},
      {"\xff", 10s, 5s},
  };
  for (const Case& c : cases) {
    interval_.set(c.value);
    timeout_.set(c.value);
    // No audit log is needed just to read settings.
    const ForwardingConfig config = forwarding_config_from_env(nullptr);
    EXPECT_EQ(config.interval, c.interval) << '"' << c.value << '"';
    EXPECT_EQ(config.timeout, c.timeout) << '"' << c.value << '"';
  }
}

// The value is lower-cased, then compared whole. `critical` selects the `Error` minimum; anything
// unmatched, including surrounding spaces, keeps `Warn`.
TEST_F(ForwardingEnvTest, MinimumSeverityIsLowerCasedThenMatchedExactly) {
  struct Case {
    const char* value;
    AuditSeverity expected;
  };
  const Case cases[] = {
      {"info", AuditSeverity::Info},    {"Info", AuditSeverity::Info},      {"error", AuditSeverity::Error},
      {"ERROR", AuditSeverity::Error},  {"critical", AuditSeverity::Error}, {"Critical", AuditSeverity::Error},
      {"warn", AuditSeverity::Warn},    {"WARN", AuditSeverity::Warn},      {"", AuditSeverity::Warn},
      {" error", AuditSeverity::Warn},  {"error ", AuditSeverity::Warn},    {"debug", AuditSeverity::Warn},
      {"inf\xff", AuditSeverity::Warn},
  };
  for (const Case& c : cases) {
    severity_.set(c.value);
    EXPECT_EQ(forwarding_config_from_env(nullptr).min_severity, c.expected) << '"' << c.value << '"';
  }
}

// Lookup of one target's endpoint with its own variables and socket file.
class ForwardingEndpointTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv socket_dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv transport_{"QUORREL_TRANSPORT"};
  ScopedEnv endpoint_{"QUORREL_ENDPOINT"};

  void SetUp() override {
    // The socket directory points at the test's temporary directory, so the socket-file fallback
    // is judged only against files this fixture makes.
    socket_dir_.set(dir_.path().c_str());
    transport_.unset();
    endpoint_.unset();
  }
  // The Quorrel variables and socket name stand for any target; the lookup takes all three as
  // arguments.
  std::optional<TransportEndpoint> resolve() const {
    return resolve_forwarding_endpoint("QUORREL_TRANSPORT", "QUORREL_ENDPOINT", "provenance.sock");
  }
  std::string socket_path() const { return (dir_.path() / "provenance.sock").string(); }
};

// Precedence runs from the transport JSON, to the host:port endpoint, to the socket file in the
// socket directory. A set but unusable source is skipped in favour of the next rather than ending
// the lookup.
TEST_F(ForwardingEndpointTest, TakesTheFirstUsableSourceInOrder) {
  EXPECT_EQ(resolve(), std::nullopt) << "nothing set, no socket file";

  // An empty regular file is enough, since only existence is checked.
  corvelin::testing::write_file(socket_path(), "");  // any kind of file counts
  EXPECT_EQ(resolve(), TransportEndpoint::uds(socket_path()));

  endpoint_.set("no-colon");
  EXPECT_EQ(resolve(), TransportEndpoint::uds(socket_path())) << "an unusable endpoint falls through";
  endpoint_.set("http://10.0.0.5:8080");
  EXPECT_EQ(resolve(), TransportEndpoint::tcp("10.0.0.5", 8080));

  transport_.set(R"({"transport":"tcp","host":"h"})");
  EXPECT_EQ(resolve(), TransportEndpoint::tcp("10.0.0.5", 8080)) << "an unusable transport falls through";
  transport_.set(R"({"transport":"uds","path":"/elsewhere.sock"})");
  EXPECT_EQ(resolve(), TransportEndpoint::uds("/elsewhere.sock"));
}

// With no endpoint the call fails with an io error and opens no connection.
TEST(ForwardToTargetTest, NoEndpointFailsWithoutConnecting) {
  auto result = run_here(forward_to_target(std::nullopt, "dag.event.append", json::Json::object(), 1s));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "io: no endpoint resolved for forwarding target");
}

// Polls until `done` holds; false when it still does not after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  // Measured on the steady clock so wall-clock changes cannot stretch or cut the wait; the
  // condition is polled every 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The logger target whose lines the loop tests capture and filter on.
constexpr const char* kLogTarget = "corvelin_integrations::forwarding";

// The loop on a real runtime with a one-second period, its audit log, its
// log lines, and the targets' variables cleared with the socket directory in
// a temporary directory of the test's own.
class ForwardingLoopTest : public ::testing::Test {
 protected:
  LogCapture logs_{"corvelin_integrations::forwarding=debug"};
  TempDir dir_;
  ScopedEnv socket_dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv quorrel_transport_{"QUORREL_TRANSPORT"};
  ScopedEnv quorrel_endpoint_{"QUORREL_ENDPOINT"};
  ScopedEnv dunmarrow_transport_{"DUNMARROW_TRANSPORT"};
  ScopedEnv dunmarrow_endpoint_{"DUNMARROW_ENDPOINT"};
  // A ring of 64 entries, more than any test here records unless it replaces the log.
  std::shared_ptr<core::SecurityAuditLog> audit_ = core::SecurityAuditLog::create(64);
  corvelin::testing::TaskRunner runner_;
  std::optional<rt::JoinHandle<void>> loop_;

  void SetUp() override {
    socket_dir_.set(dir_.path().c_str());
    quorrel_transport_.unset();
    quorrel_endpoint_.unset();
    dunmarrow_transport_.unset();
    dunmarrow_endpoint_.unset();
  }
  // The loop is cancelled before the runner shuts down, so a still-running loop is stopped first.
  void TearDown() override {
    if (loop_) loop_->cancel();
    runner_.shutdown();
  }

  std::string socket_path(const char* name) const { return (dir_.path() / name).string(); }

  void record(AuditSeverity severity) {
    core::AuditEvent event = core::audit_events::GateRejection("m", "uds");
    audit_->record_audit_event(std::move(event), severity, AuditCategory::MethodGate);
  }
  // Reads one entry starting after position `seq - 1`, which is the entry numbered `seq` since the
  // first entry is 1. `seq` must therefore be at least 1.
  AuditEntry entry(std::uint64_t seq) {
    auto entries = runner_.run(audit_->query_audit_events(seq - 1, 1));
    EXPECT_EQ(entries.size(), 1u) << seq;
    return entries.empty() ? AuditEntry{} : entries.front();
  }

  // Starts the loop and waits until it has read its starting cursor.
  void start(AuditSeverity min_severity, std::chrono::seconds timeout = 5s) {
    ForwardingConfig config;
    config.interval = 1s;
    config.timeout = timeout;
    config.min_severity = min_severity;
    config.audit_log = audit_;
    loop_ = rt::spawn_joinable(runner_.executor(), run_forwarding_loop(std::move(config)), "forwarding");
    ASSERT_TRUE(eventually([&] { return !logs_.messages("INFO", kLogTarget).empty(); }));
  }
  std::vector<std::string> warnings() const { return logs_.messages("WARN", kLogTarget); }

  // The first line of a run of failures: it names the target, where it was
  // looked for, and the setting that quietens forwarding.
  std::string failure(std::string_view message, std::uint64_t seq, std::string_view err, std::string_view target,
                      std::string_view endpoint) const {
    return fmt::format(
        "{} seq={} err={} target={} endpoint=\"{}\" hint=\"repeats are counted; "
        "CORVELIN_FORWARD_MIN_SEVERITY=error forwards only Error and Critical entries\"",
        message, seq, err, target, endpoint);
  }
  // The endpoint shown when none was found, naming both variables of the target and the socket
  // path looked for.
  std::string not_found(const char* prefix, const char* socket) const {
    return fmt::format("none ({0}_TRANSPORT and {0}_ENDPOINT unset or unusable, no {1}/{2})", prefix,
                       dir_.path().string(), socket);
  }

  // Cancels the loop and waits for its end; whether it ended as cancelled.
  bool cancel_and_join() {
    loop_->cancel();
    auto joined = runner_.run(loop_->join());
    loop_.reset();
    return !joined.has_value() && joined.error().kind == TaskFailure::Kind::Cancelled;
  }
};

// The params of every request `peer` received, after checking its method.
std::vector<json::Json> params_sent(const FakePeer& peer, const char* method) {
  std::vector<json::Json> out;
  for (const json::Json& request : peer.received()) {
    EXPECT_EQ(request.value("method", ""), method);
    out.push_back(request.value("params", json::Json()));
  }
  return out;
}

TEST_F(ForwardingLoopTest, ForwardsNewEntriesAtOrAboveTheMinimumInOrder) {
  auto quorrel = FakePeer::tcp();
  auto dunmarrow = FakePeer::tcp();
  quorrel->answer("dag.event.append", FakePeer::Reply::result(json::Json::object()));
  dunmarrow->answer("braid.create", FakePeer::Reply::result("braided"));
  const std::string quorrel_at = fmt::format("127.0.0.1:{}", quorrel->endpoint().as_tcp()->port);
  const std::string dunmarrow_at = fmt::format("http://127.0.0.1:{}", dunmarrow->endpoint().as_tcp()->port);
  quorrel_endpoint_.set(quorrel_at.c_str());
  dunmarrow_endpoint_.set(dunmarrow_at.c_str());

  record(AuditSeverity::Critical);  // before the loop: never forwarded
  start(AuditSeverity::Error);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(logs_.messages("INFO", kLogTarget),
            std::vector<std::string>{"RW-5 Phase 3 forwarding loop started cursor=1 dag=true braid=true"});
  record(AuditSeverity::Info);      // 2
  record(AuditSeverity::Warn);      // 3
  record(AuditSeverity::Error);     // 4
  record(AuditSeverity::Critical);  // 5

  ASSERT_TRUE(quorrel->wait_for_requests(2, 5s));
  ASSERT_TRUE(dunmarrow->wait_for_requests(2, 5s));
  // The loop sleeps one period before its first pass, so nothing arrives earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "the first pass waits one period";
  // A later entry goes out alone on the next pass: the cursor moved past
  // everything before it, the entries skipped for their severity included.
  record(AuditSeverity::Error);  // 6
  // Six debug lines mean entries 4, 5 and 6 have each reached both targets.
  ASSERT_TRUE(eventually([&] { return logs_.messages("DEBUG", kLogTarget).size() == 6; }));
  ASSERT_TRUE(cancel_and_join());

  EXPECT_EQ(
      params_sent(*quorrel, "dag.event.append"),
      (std::vector<json::Json>{dag_event_params(entry(4)), dag_event_params(entry(5)), dag_event_params(entry(6))}));
  EXPECT_EQ(params_sent(*dunmarrow, "braid.create"),
            (std::vector<json::Json>{braid_create_params(entry(4)), braid_create_params(entry(5)),
                                     braid_create_params(entry(6))}));
  EXPECT_EQ(logs_.messages("DEBUG", kLogTarget),
            (std::vector<std::string>{"forwarded to provenance DAG seq=4", "forwarded to attribution braid seq=4",
                                      "forwarded to provenance DAG seq=5", "forwarded to attribution braid seq=5",
                                      "forwarded to provenance DAG seq=6", "forwarded to attribution braid seq=6"}));
  EXPECT_TRUE(warnings().empty());
}

// The entry is resent to both targets until both accept it. Entry 3 is not sent while entry 2 is
// outstanding. Pass 1 fails entry 2 at both targets. In pass 2 Quorrel accepts it but Dunmarrow
// returns a null result. In pass 3 entry 2 goes to both again, then entry 3. This gives Quorrel 2,
// 2, 3 and Dunmarrow 2, 2, 2, 3.
TEST_F(ForwardingLoopTest, RefusedEntryIsSentAgainToBothUntilBothAccept) {
  // Quorrel is missing at first; Dunmarrow refuses with a text meant to
  // break the log line.
  auto dunmarrow = FakePeer::unix_socket(socket_path("attribution.sock"));
  dunmarrow->answer("braid.create", FakePeer::Reply::error(-32000, "store\nfull"));

  start(AuditSeverity::Warn);
  record(AuditSeverity::Info);  // 1: skipped at the head of the batch
  record(AuditSeverity::Warn);  // 2: held back until both accept it
  record(AuditSeverity::Warn);  // 3

  // Pass 1: no Quorrel; Dunmarrow is still asked, and refuses.
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  const std::string braid_at = "unix://" + socket_path("attribution.sock");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            failure("provenance DAG forward failed", 2,
                                    "io: no endpoint resolved for forwarding target", "Quorrel",
                                    not_found("QUORREL", "provenance.sock")),
                            failure("attribution braid forward failed", 2, "rpc -32000: store\\nfull", "Dunmarrow",
                                    braid_at)}));
  auto quorrel = FakePeer::unix_socket(socket_path("provenance.sock"));
  quorrel->answer("dag.event.append", FakePeer::Reply::result(true));
  dunmarrow->answer("braid.create", FakePeer::Reply::null_result());

  // Pass 2: Quorrel, found afresh, accepts; Dunmarrow answers a null result.
  ASSERT_TRUE(eventually([&] { return warnings().size() == 3; }));
  // A different failure of the same target is written in full again.
  EXPECT_EQ(warnings().back(),
            failure("attribution braid forward failed", 2, "parse: null result", "Dunmarrow", braid_at));
  // In pass 2 Quorrel got only entry 2, since entry 3 waits until entry 2 is accepted by both.
  EXPECT_EQ(quorrel->raw_lines().size(), 1u);
  dunmarrow->answer("braid.create", FakePeer::Reply::result(true));

  // Pass 3: both accept entry 2, then entry 3.
  ASSERT_TRUE(eventually([&] { return logs_.messages("DEBUG", kLogTarget).size() == 5; }));
  ASSERT_TRUE(cancel_and_join());
  EXPECT_EQ(logs_.messages("DEBUG", kLogTarget),
            (std::vector<std::string>{"forwarded to provenance DAG seq=2", "forwarded to provenance DAG seq=2",
                                      "forwarded to attribution braid seq=2", "forwarded to provenance DAG seq=3",
                                      "forwarded to attribution braid seq=3"}));

  // DAG params carry `seq` at top level and braid params under `anchor`.
  const auto seqs = [](const std::vector<json::Json>& all, bool anchored) {
    std::vector<std::uint64_t> out;
    for (const auto& p : all) out.push_back((anchored ? p["anchor"]["seq"] : p["seq"]).get<std::uint64_t>());
    return out;
  };
  EXPECT_EQ(seqs(params_sent(*quorrel, "dag.event.append"), false), (std::vector<std::uint64_t>{2, 2, 3}));
  EXPECT_EQ(seqs(params_sent(*dunmarrow, "braid.create"), true), (std::vector<std::uint64_t>{2, 2, 2, 3}));
  EXPECT_EQ(warnings().size(), 3u);
  EXPECT_EQ(logs_.messages("INFO", kLogTarget),
            (std::vector<std::string>{
                "RW-5 Phase 3 forwarding loop started cursor=0 dag=true braid=true",
                fmt::format("provenance DAG forward recovered seq=2 endpoint=\"unix://{}\"",
                            socket_path("provenance.sock")),
                fmt::format("attribution braid forward recovered seq=2 endpoint=\"{}\"", braid_at)}));
}

// Dunmarrow accepts entry 1 on every pass, but the entry is resent because Quorrel is missing.
// Only the first Quorrel failure is written. Then the Quorrel socket appears, and its recovery is
// logged once.
TEST_F(ForwardingLoopTest, IdenticalFailuresAreWrittenOnceThenCountedAndRecoveryIsLogged) {
  auto dunmarrow = FakePeer::unix_socket(socket_path("attribution.sock"));
  dunmarrow->answer("braid.create", FakePeer::Reply::result(true));
  start(AuditSeverity::Warn);
  record(AuditSeverity::Warn);

  // Each pass finds no Quorrel and sends the entry to Dunmarrow again.
  ASSERT_TRUE(dunmarrow->wait_for_requests(3, 5s));
  EXPECT_EQ(warnings(), std::vector<std::string>{failure("provenance DAG forward failed", 1,
                                                         "io: no endpoint resolved for forwarding target", "Quorrel",
                                                         not_found("QUORREL", "provenance.sock"))});
  auto quorrel = FakePeer::unix_socket(socket_path("provenance.sock"));
  quorrel->answer("dag.event.append", FakePeer::Reply::result(true));
  // Done when the pass that recovers has also reached Dunmarrow; nothing
  // is sent after it.
  const auto debug = [&] { return logs_.messages("DEBUG", kLogTarget); };
  ASSERT_TRUE(eventually([&] {
    const auto lines = debug();
    return lines.size() >= 2 && lines[lines.size() - 2] == "forwarded to provenance DAG seq=1" &&
           lines.back() == "forwarded to attribution braid seq=1";
  }));
  ASSERT_TRUE(cancel_and_join());

  // The repeats are counted, and the count goes out when the target accepts.
  const auto sent = debug();
  // Each pass logs one accepted braid forward. Of those passes, the first wrote the failure and
  // the last recovered, so passes − 2 repeats were suppressed. With 5 passes, 3 would be counted.
  const auto passes = std::count(sent.begin(), sent.end(), "forwarded to attribution braid seq=1");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[1],
            fmt::format("Suppressed {} repeats of \"provenance DAG forward failed\" in the last minute", passes - 2));
  EXPECT_EQ(logs_.messages("INFO", kLogTarget),
            (std::vector<std::string>{
                "RW-5 Phase 3 forwarding loop started cursor=0 dag=true braid=true",
                fmt::format("provenance DAG forward recovered seq=1 endpoint=\"unix://{}\"",
                            socket_path("provenance.sock"))}));
}

// 160 entries at a 1 s interval, with only every 25th at `Warn`, so entries 25 through 150 are
// sent. A full batch is followed by the next read without waiting, so all batches go out after one
// sleep, well under two periods.
TEST_F(ForwardingLoopTest, FullBatchIsFollowedAtOnceByTheNext) {
  auto quorrel = FakePeer::unix_socket(socket_path("provenance.sock"));
  auto dunmarrow = FakePeer::unix_socket(socket_path("attribution.sock"));
  quorrel->answer("dag.event.append", FakePeer::Reply::result(true));
  dunmarrow->answer("braid.create", FakePeer::Reply::result(true));
  // Replaced before `start` so the loop reads this log; 256 slots hold all 160 entries without
  // loss.
  audit_ = core::SecurityAuditLog::create(256);
  start(AuditSeverity::Warn);
  const auto started = std::chrono::steady_clock::now();
  // Three batches and a bit; every 25th entry is sent, the rest skipped.
  for (int seq = 1; seq <= 160; ++seq) record(seq % 25 == 0 ? AuditSeverity::Warn : AuditSeverity::Info);

  ASSERT_TRUE(quorrel->wait_for_requests(6, 5s));
  ASSERT_TRUE(dunmarrow->wait_for_requests(6, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms) << "one pause for all the batches, not one each";
  ASSERT_TRUE(cancel_and_join());
  std::vector<std::uint64_t> seqs;
  for (const auto& params : params_sent(*quorrel, "dag.event.append")) {
    seqs.push_back(params["seq"].get<std::uint64_t>());
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{25, 50, 75, 100, 125, 150}));
  EXPECT_TRUE(logs_.messages("WARN", kLogTarget).empty());
}

// Dunmarrow refuses every entry, so the first pass stops at entry 1 even though the batch was
// full. The retry waits a whole interval, making the second request arrive at least two periods
// after the start.
TEST_F(ForwardingLoopTest, FailingTargetWithAFullBatchStillPausesAnInterval) {
  auto dunmarrow = FakePeer::unix_socket(socket_path("attribution.sock"));
  dunmarrow->answer("braid.create", FakePeer::Reply::error(-32000, "busy"));
  start(AuditSeverity::Warn);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 120; ++i) record(AuditSeverity::Warn);
  ASSERT_TRUE(dunmarrow->wait_for_requests(2, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms) << "two passes, an interval apart";
}

// A ring of 4 keeps only entries 7..10, so the loop, still at cursor 0, reports 6 entries lost.
// The second gap is counted rather than written, so the next two warnings are the two failures of
// entry 21, which has no target.
TEST_F(ForwardingLoopTest, EntriesDroppedUnreadAreReportedWithTheirCount) {
  audit_ = core::SecurityAuditLog::create(4);
  start(AuditSeverity::Warn);
  for (int i = 0; i < 10; ++i) record(AuditSeverity::Info);  // 1..6 leave the ring unread
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  EXPECT_EQ(warnings(), std::vector<std::string>{"audit entries dropped unread before forwarding dropped=6 cursor=0"});

  // A second gap within the minute is counted for a later line, not written
  // on every pass.
  for (int i = 0; i < 10; ++i) record(AuditSeverity::Info);
  record(AuditSeverity::Warn);  // 21: fails, as there is no target
  ASSERT_TRUE(eventually([&] { return warnings().size() == 3; }));
  ASSERT_TRUE(cancel_and_join());
  EXPECT_EQ(warnings()[0], "audit entries dropped unread before forwarding dropped=6 cursor=0");
  EXPECT_TRUE(warnings()[1].starts_with("provenance DAG forward failed seq=21 ")) << warnings()[1];
  EXPECT_TRUE(warnings()[2].starts_with("attribution braid forward failed seq=21 ")) << warnings()[2];
}

// The loop is asleep right after starting, and cancelling it ends the loop well within its 1 s
// period.
TEST_F(ForwardingLoopTest, CancelEndsTheLoopWhileItSleeps) {
  start(AuditSeverity::Info);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel_and_join());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

// Quorrel never answers and the call timeout is 30 s, yet cancellation ends the loop at once. The
// open connection is closed, and Dunmarrow is never called, because the DAG forward for the entry
// comes first. No warning is logged.
TEST_F(ForwardingLoopTest, CancelEndsTheLoopDuringACallAndNothingFollows) {
  auto quorrel = FakePeer::unix_socket(socket_path("provenance.sock"));
  auto dunmarrow = FakePeer::unix_socket(socket_path("attribution.sock"));
  quorrel->answer("dag.event.append", FakePeer::Reply::silence());
  dunmarrow->answer("braid.create", FakePeer::Reply::result(true));

  start(AuditSeverity::Info, 30s);
  record(AuditSeverity::Info);
  record(AuditSeverity::Info);
  ASSERT_TRUE(quorrel->wait_for_requests(1, 5s));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(cancel_and_join());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the call's own timeout is 30 s";
  EXPECT_TRUE(quorrel->wait_for_closed(1, 2000ms)) << "the abandoned call's connection is closed";
  // Leaves time for any late request to arrive before the received lines are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quorrel->raw_lines().size(), 1u);
  EXPECT_TRUE(dunmarrow->raw_lines().empty());
  EXPECT_TRUE(warnings().empty()) << "an abandoned call is not a refusal";
}

}  // namespace
}  // namespace corvelin::integrations
