/*
 * Exercises metadata.analyze, which screens one gossip entry with eight checks in a fixed order
 * and reports each check, a verdict, a reason and the origin gate. The reason joins the failed
 * checks' details in check order. Requests go in enforced mode over the Unix socket, so the front
 * adds no audit entry. good_entry passes every check, and with() overrides members so each case
 * changes only what it tests. The cases cover freshness, verdict and reason order, defaults in the
 * object and array forms, refused params, duplicate members, the method leaving metrics, audit and
 * log alone, and which work waits for the core lock.
 */
#include "server/ipc/dispatch/metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "common/wall_time.hpp"
#include "support/dispatch_fixture.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using json::Json;

// Far enough ahead that freshness passes for the life of this code.
constexpr std::uint64_t kFuture = 4'000'000'000;

// An entry every check passes.
Json good_entry() {
  // Zero in both epoch members means no expiry is set, which freshness reports as "no expiry set
  // (locally injected)" and passes.
  return Json{{"topic", "tower"}, {"key", "gate-a/peers"}, {"payload", {{"n", 1}}}, {"origin_gate", "gate-a"},
              {"ttl", 3},         {"version", 7},          {"created_at_epoch", 0},  {"expires_at_epoch", 0}};
}

// entry is taken by value, so the caller's copy is untouched; a name in changes replaces an
// existing member or adds a new one.
Json with(Json entry, const Json& changes) {
  for (const auto& [name, value] : changes.items()) entry[name] = value;
  return entry;
}

class MetadataAnalyzeTest : public DispatchFixture {
 protected:
  // Enforced mode on the Unix socket: the front writes no audit entry, so
  // whatever is recorded comes from the handler.
  Json analyze(const Json& params) {
    // Any reply that fails strict parsing fails the test and yields a null Json.
    const auto reply = json::parse_strict(
        call(request_line("metadata.analyze", json::to_compact(params)), AuthMode::Enforced));
    EXPECT_TRUE(reply.has_value());
    return reply ? Json(**reply) : Json();
  }
  Json result(const Json& params) {
    const Json reply = analyze(params);
    EXPECT_TRUE(reply.contains("result")) << reply;
    return reply.contains("result") ? reply["result"] : Json();
  }
};

// Returns the first check with that name, or a null Json after a non-fatal failure so the caller
// keeps going.
Json check_named(const Json& result, std::string_view name) {
  for (const auto& c : result["checks"]) {
    if (c["check"] == name) return c;
  }
  ADD_FAILURE() << "no check " << name;
  return Json();
}

TEST_F(MetadataAnalyzeTest, AnExpiryAtTheCurrentSecondHasExpired) {
  const auto now = static_cast<std::uint64_t>(WallTime::now().secs);
  // An expiry equal to the current second already fails freshness.
  const Json check = check_named(result(with(good_entry(), {{"expires_at_epoch", now}})), "freshness");
  EXPECT_EQ(check["passed"], false);
  // The handler reads the clock a moment later, in the same or a later second.
  const auto detail = check["detail"].get<std::string>();
  const std::string prefix = fmt::format("entry expired: expires_at={} < now=", now);
  ASSERT_TRUE(detail.starts_with(prefix)) << detail;
  // The handler's own now follows the prefix and cannot be earlier than the test's reading.
  EXPECT_GE(std::stoull(detail.substr(prefix.size())), now);
}

TEST_F(MetadataAnalyzeTest, TheWholeReplyForAPassingEntry) {
  // The checks appear in their fixed order, detail only where a check has one, and the object's
  // members in key order.
  EXPECT_EQ(call(request_line("metadata.analyze", json::to_compact(good_entry())), AuthMode::Enforced),
            success(R"({"checks":[{"check":"topic_valid","passed":true},{"check":"key_format","passed":true},)"
                    R"({"check":"origin_identity","passed":true},{"check":"ttl_valid","passed":true},)"
                    R"({"check":"payload_size","passed":true},)"
                    R"x({"check":"freshness","detail":"no expiry set (locally injected)","passed":true},)x"
                    R"({"check":"lifetime","passed":true},{"check":"quarantine","passed":true}],)"
                    R"("origin_gate":"gate-a","reason":"all checks passed","verdict":"allow"})"));
}

// Member changes to good_entry and the expected verdict and leading reason.
struct VerdictCase {
  Json changes;
  const char* verdict;
  const char* reason;
};

TEST_F(MetadataAnalyzeTest, VerdictAndReasonFollowTheFailedChecksInOrder) {
  // gate-q is quarantined so the quarantine check can fail.
  quarantine("gate-q");
  // An unknown topic and a zero ttl only warn, while quarantine, an empty key or a bad origin
  // blocks. Reasons follow check order, not the order the changes are listed in. 16384 'p'
  // characters serialise with quotes to 16386 bytes, over the 16384 limit.
  const VerdictCase cases[] = {
      {{{"topic", "weather"}, {"ttl", 0}}, "warn", "unknown topic: weather; TTL is zero (expired)"},
      {{{"ttl", 0}, {"origin_gate", "gate-q"}}, "block", "TTL is zero (expired); origin gate 'gate-q' is quarantined"},
      {{{"origin_gate", "a/b"}, {"key", ""}}, "block", "empty key; suspicious origin_gate: a/b"},
      {{{"topic", "x"},
        {"key", ""},
        {"origin_gate", ""},
        {"ttl", 200},
        {"payload", std::string(16384, 'p')},
        {"created_at_epoch", 1},
        {"expires_at_epoch", 100000}},
       "block",
       "unknown topic: x; empty key; empty origin_gate; TTL 200 exceeds max 16; payload 16386 bytes exceeds 16384 "
       "limit; entry expired: expires_at=100000 < now="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Json r = result(with(good_entry(), c.changes));
    EXPECT_EQ(r["verdict"], c.verdict);
    // A prefix match, because the freshness detail ends with the handler's clock reading.
    EXPECT_TRUE(r["reason"].get<std::string>().starts_with(c.reason)) << r["reason"];
    // origin_gate is echoed exactly as sent, even when empty or refused.
    EXPECT_EQ(r["origin_gate"], with(good_entry(), c.changes)["origin_gate"]);
  }
  // The last one also fails lifetime (99999 s), after freshness.
  const Json all = result(with(good_entry(), cases[3].changes));
  EXPECT_TRUE(all["reason"].get<std::string>().ends_with("; lifetime 99999s exceeds 86400s max")) << all;
}

TEST_F(MetadataAnalyzeTest, OptionalMembersTakeTheirDefaultsInBothForms) {
  // A missing ttl is 0, which fails on its own.
  const Json bare = result(Json{{"topic", "data"}, {"key", "k"}, {"origin_gate", "g"}});
  EXPECT_EQ(bare["verdict"], "warn");
  EXPECT_EQ(bare["reason"], "TTL is zero (expired)");

  // The array form may stop early: topic, key, payload and origin_gate here, with null as the
  // payload.
  EXPECT_EQ(result(Json::array({"data", "k", nullptr, "g"}))["reason"], "TTL is zero (expired)");
  // Full order: topic, key, payload, origin_gate, ttl, version, created_at_epoch,
  // expires_at_epoch. Expiring at kFuture passes freshness with no detail.
  const Json full = result(Json::array({"compute", "k", Json::array({1, 2}), "g", 4, 9, 0, kFuture}));
  EXPECT_EQ(full["verdict"], "allow");
  EXPECT_FALSE(check_named(full, "freshness").contains("detail"));
  // Other members, the capability token among them, are ignored.
  Json extra = good_entry();
  extra["_auth"] = {{"token", kToken}};
  extra["hops"] = "many";
  EXPECT_EQ(result(extra)["verdict"], "allow");
}

// The required members, for cases about one more member.
std::string entry_with(std::string_view member) {
  // Only topic, key and origin_gate are required; the one extra member comes last.
  return fmt::format(R"({{"topic":"tower","key":"k","origin_gate":"g",{}}})", member);
}

// One refused params text; an empty reader_error means the expected message is plain "params
// required".
struct MetadataRefusal {
  std::string params;  // empty: no params member at all
  std::string reader_error;  // empty: "params required"
};

TEST_F(MetadataAnalyzeTest, RefusedParams) {
  // ttl is a u8, so 256 and −1 are out of range. 2^64 is read as floating point and refused as a
  // u64, as is 1e3 (1000.0). An array must have four to eight elements.
  const MetadataRefusal cases[] = {
      {"", ""},
      {"null", ""},
      {R"("tower")", R"(invalid type: string "tower", expected struct GossipEntryParams)"},
      {"42", "invalid type: integer `42`, expected struct GossipEntryParams"},
      {"true", "invalid type: boolean `true`, expected struct GossipEntryParams"},
      {"{}", "missing field `topic`"},
      {R"({"topic":"tower","key":"k"})", "missing field `origin_gate`"},
      {R"(["tower","k",null])", "invalid length 3, expected struct GossipEntryParams with 8 elements"},
      {R"(["tower","k",null,"g",1,1,1,1,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["tower","k",null,"g","1"])", R"(invalid type: string "1", expected u8)"},
      {entry_with(R"("ttl":256)"), "invalid value: integer `256`, expected u8"},
      {entry_with(R"("ttl":-1)"), "invalid value: integer `-1`, expected u8"},
      {entry_with(R"("version":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {entry_with(R"("created_at_epoch":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {entry_with(R"("expires_at_epoch":-5)"), "invalid value: integer `-5`, expected u64"},
      {entry_with(R"("version":"1")"), R"(invalid type: string "1", expected u64)"},
      {entry_with(R"("version":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {entry_with(R"("ttl":null)"), "invalid type: null, expected u8"},
      {entry_with(R"("version":null)"), "invalid type: null, expected u64"},
      {entry_with(R"("expires_at_epoch":null)"), "invalid type: null, expected u64"},
      {R"({"topic":null,"key":"k","origin_gate":"g"})", "invalid type: null, expected a string"},
      {R"({"topic":"t","key":5,"origin_gate":"g"})", "invalid type: integer `5`, expected a string"},
      {R"({"topic":"t","key":"k","origin_gate":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto reply = json::parse_strict(call(request_line("metadata.analyze", c.params), AuthMode::Enforced));
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE((*reply)->contains("result"));
    // Reader errors come prefixed with "invalid gossip entry: ".
    const std::string message =
        c.reader_error.empty() ? "params required" : "invalid gossip entry: " + c.reader_error;
    EXPECT_EQ((**reply)["error"], (Json{{"code", -32602}, {"message", message}}));
    EXPECT_EQ((**reply)["id"], 1);
  }
  // No refusal writes an audit entry or a log line.
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// A member given twice is this method's params fault, answered with the
// request's id, not a fault of the line.
TEST_F(MetadataAnalyzeTest, AMemberGivenTwiceIsAnInvalidEntry) {
  // The whole line is given verbatim, with topic twice, and fed straight to handle_single_request.
  const std::string line =
      R"({"jsonrpc":"2.0","method":"metadata.analyze","params":{"topic":"a","topic":"b"},"id":1})";
  std::string reply;
  // Keeps the reply text in a sink bounded at 1 << 20 = 1048576 bytes.
  BoundedReplySink sink(1 << 20, [&](std::string_view text) -> Task<bool> {
    reply = text;
    co_return true;
  });
  ConnectionContext enforced_unix;
  enforced_unix.mode = AuthMode::Enforced;
  // Handles the line, then finishes the sink so the reply is delivered before run returns.
  auto answer = [&]() -> Task<bool> {
    co_await handle_single_request(line, services(), enforced_unix, sink, ConnectionFraming::Plain);
    co_return co_await sink.finish();
  };
  ASSERT_TRUE(runner_.run(answer()));
  // The duplicate is refused -32602 and keeps the request's id 1.
  EXPECT_EQ(reply,
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid gossip entry: duplicate field `topic`"},)"
            R"("id":1})");
}

TEST_F(MetadataAnalyzeTest, ChangesNothingAndLogsNothing) {
  quarantine("gate-q");
  // Drains the audit entry left by quarantining gate-q.
  new_audit();
  const auto before = (*core_->try_read())->metrics().snapshot();
  result(good_entry());
  result(with(good_entry(), {{"origin_gate", "gate-q"}, {"ttl", 0}}));
  // Params that are refused leave everything as it was too.
  analyze(Json("text"));
  const auto after = (*core_->try_read())->metrics().snapshot();
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(log_.lines().empty());
  // std::tie compares the five counters at once, so a change to any of them fails.
  EXPECT_EQ(std::tie(after.requests_screened, after.allows, after.warns, after.blocks, after.threats_detected),
            std::tie(before.requests_screened, before.allows, before.warns, before.blocks, before.threats_detected));
  // Screening a quarantined origin leaves its quarantine in place.
  EXPECT_TRUE((*core_->try_read())->defense().is_quarantined("gate-q"));
}

// Params are read before the core's lock is asked for, so a refusal never
// waits behind a writer; the checks wait for it.
TEST_F(MetadataAnalyzeTest, OnlyTheChecksWaitForTheCoreLock) {
  ConnectionContext unix_socket;  // outlives both tasks, as do the services
  unix_socket.mode = AuthMode::Enforced;
  // Each request runs as a joinable task on the runner's executor, so the test can poll it while
  // holding the lock.
  const auto start = [&](const std::string& params) {
    auto request = parse_request(request_line("metadata.analyze", params));
    EXPECT_TRUE(request.has_value());
    return rt::spawn_joinable(runner_.executor(), dispatch_request(services(), std::move(*request), unix_socket),
                              "analyze");
  };
  // Polls for up to 200 × 5 ms = 1 second.
  const auto finishes_soon = [](const auto& handle) {
    for (int i = 0; i < 200 && !handle.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return handle.is_finished();
  };
  // Holding the write lock blocks any task that reads the core.
  auto writer = core_->try_write();
  ASSERT_TRUE(writer.has_value());
  // Without key and origin_gate the params are refused before the lock is asked for.
  auto refused = start(R"({"topic":"tower"})");
  auto screened = start(json::to_compact(good_entry()));
  EXPECT_TRUE(finishes_soon(refused));
  // The valid entry is still waiting for the held write lock.
  EXPECT_FALSE(screened.is_finished());
  // Dropping the writer lets the waiting checks run.
  writer.reset();
  EXPECT_TRUE(finishes_soon(screened));
  // Joining after the task finished yields a reply carrying a result.
  auto reply = runner_.run(screened.join());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->result.has_value());
}

}  // namespace
}  // namespace corvelin::ipc
