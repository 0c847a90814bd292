/*
 * Tests the JSON-RPC line handlers for single requests and batches against a core started in a
 * temporary directory, with a recording sink in place of the connection's reply writer. The
 * RequestsTest fixture starts the core in SetUp and fills the Services and ConnectionContext that
 * every handler call reads. Its helpers run a handler to completion on the task runner and then
 * finish the sink, as the connection loop does. Replies are compared as exact text, so codes,
 * messages, field order and id spelling are all checked, and the audit log is read back to show
 * what was dispatched or negotiated. Budget tests attach a MessageGuard share to the sink and
 * capture WARN logs to check that the connection closes.
 */
#include "server/ipc/jsonrpc/line_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/zarn/session_registry.hpp"
#include "support/log_capture.hpp"
#include "support/started_core.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::started_core;
using corvelin::testing::TempDir;

// One input line and the exact reply text expected for it; nullopt expects the sink's written text
// to stay empty, which is what reply() reports as no reply.
struct LineCase {
  std::string line;
  std::optional<std::string> reply;  // none: nothing is written
};

// Both message and id are spliced in raw, so callers pass JSON text: the default "null", digits
// for numbers, quotes included for strings, and any quote in the message already escaped. For
// example error_reply(-32601, "unknown method: nope", "4") gives
// {"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"},"id":4}; the doubled
// braces are fmt's escape for literal braces.
std::string error_reply(int code, std::string_view message, std::string_view id = "null") {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code, message, id);
}

// The exact health.liveness success reply; the id is raw JSON text, so alive(R"("")") expects an
// empty-string id and alive("null") a null one.
std::string alive(std::string_view id) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{{"status":"alive"}},"id":{}}})", id);
}

// Hands every piece on at once into `written`, and notes the most text it
// ever held and the pieces it was told of.
class RecordingSink final : public ReplySink {
 public:
  // `share`: the connection's share of the budget that requests count against.
  explicit RecordingSink(MessageGuard* share = nullptr) : ReplySink(share) {}

  // Every piece handed on so far, in order; tests compare it whole, so for a stopped batch it
  // shows an unclosed array.
  std::string written;
  // Largest size the pending text reached at any hand-on; a batch test uses it to prove no two
  // element replies were ever buffered together.
  std::size_t most_held = 0;
  // Counts piece_added calls only; finish and abandon leave it unchanged, so it equals the number
  // of pieces the handler announced.
  std::size_t pieces = 0;
  // Set only by abandon, which the handler calls when it stops a batch early.
  bool abandoned = false;
  // Optional hook run after each piece is handed on, with pieces already counted, so a test can
  // change shared state between batch elements.
  std::function<void()> on_piece;

  // Always returns true so the handler carries on; the piece is moved into written before the hook
  // runs, so the hook sees it there.
  Task<bool> piece_added() override {
    ++pieces;
    hand_on();
    if (on_piece) on_piece();
    co_return true;
  }
  // Returns true, so answer() leaves go_on as the handler set it.
  Task<bool> finish() override {
    hand_on();
    co_return true;
  }
  // Still hands on whatever is pending, so written records exactly what reached the sink before
  // the stop.
  Task<void> abandon() override {
    abandoned = true;
    hand_on();
    co_return;
  }
  // An empty written counts as no reply, so a sink that only ever received empty text looks the
  // same as one never written to.
  std::optional<std::string> reply() const { return written.empty() ? std::nullopt : std::optional(written); }

 private:
  // text_ is the base sink's pending text; its size is sampled before appending and it is cleared
  // afterwards, so each piece is counted and copied once.
  void hand_on() {
    most_held = std::max(most_held, text_.size());
    written += text_;
    text_.clear();
  }
};

// Fixture shared by every test: one core, one runner and one connection context per test, so audit
// counts start from whatever SetUp left.
class RequestsTest : public ::testing::Test {
 protected:
  // The ASSERT ends the test if the core fails to start; services_ holds the same core and
  // stopping flag the fixture keeps, so tests that stop the core or set stopping_ act on what the
  // handlers see.
  void SetUp() override {
    auto started = started_core(runner_, core::Config{}, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    core_ = std::move(*started);
    services_.core = core_;
    services_.stopping = stopping_;
  }

  // The reply handed on for the line, as on sealed frames, where a
  // negotiation is neither audited nor upgrades; nothing when nothing was.
  std::optional<std::string> single(const std::string& line) {
    // A fresh sink per call, so earlier output never leaks into the compared reply; go_on must
    // stay true for every single-line case on sealed framing.
    RecordingSink sink;
    EXPECT_TRUE(answer(handle_single_request(line, services_, ctx_, sink, ConnectionFraming::Sealed), sink).go_on);
    return sink.reply();
  }
  // Sealed framing like single(); the whole batch reply, or nullopt when no element was answered.
  std::optional<std::string> batch(const std::string& line) {
    RecordingSink sink;
    // Every batch case here is expected to leave the connection open.
    EXPECT_EQ(run_batch(line, sink), true);
    return sink.reply();
  }
  // Returns go_on after finish, so tests that stop a batch or close the connection can check
  // false.
  bool run_batch(const std::string& line, RecordingSink& sink) {
    return answer(handle_batch(line, services_, ctx_, sink, ConnectionFraming::Sealed), sink).go_on;
  }
  // The handler's outcome, the reply finished as the connection loop does.
  LineOutcome answer(Task<LineOutcome> handler, ReplySink& sink) {
    // The coroutine takes the handler and sink as parameters so both live in its frame while it
    // runs; finish is called only if the handler said to go on, and its result replaces go_on, so
    // a failed finish also ends the connection.
    return runner_.run([](Task<LineOutcome> h, ReplySink& s) -> Task<LineOutcome> {
      LineOutcome outcome = co_await std::move(h);
      if (outcome.go_on) outcome.go_on = co_await s.finish();
      co_return outcome;
    }(std::move(handler), sink));
  }

  // Reads the core through try_read without checking it, so it must not be called while a writer
  // holds the core; asks the log from 0 with 1000 as the second argument.
  std::vector<core::AuditEntry> audit_entries() {
    auto log = (*core_->try_read())->audit_log();
    return runner_.run(log->query_audit_events(0, 1000));
  }
  // Used before and after a call; the difference is how many entries the call left.
  std::size_t audit_count() { return audit_entries().size(); }

  // A line as the loop hands it to the handlers on the plain framing.
  LineOutcome standalone(const std::string& line, RecordingSink& sink) {
    // The choice rests on the first character alone, as the loop makes it; Plain framing is the
    // one on which a negotiation is audited and may upgrade the connection.
    return answer(line.starts_with('[') ? handle_batch(line, services_, ctx_, sink, ConnectionFraming::Plain)
                                        : handle_single_request(line, services_, ctx_, sink, ConnectionFraming::Plain),
                  sink);
  }

  // The connection ran a handshake that registered session "s1".
  void own_session(std::optional<zarn::HandshakeKey> key) {
    // A fresh registry replaces any earlier one; with no key the tests expect the null cipher
    // fallback, with a key a real cipher and an upgrade.
    services_.sessions = zarn::make_session_registry();
    runner_.run(zarn::register_session(*services_.sessions, "s1", key));
    // Ties the connection to "s1", so any other session id is answered as not found.
    ctx_.session_id = "s1";
  }

  // Declared first so it is destroyed last, after core_ which was started on its path.
  TempDir dir_;
  corvelin::testing::TaskRunner runner_;
  SharedCore core_;
  Services services_;
  ConnectionContext ctx_;
  // Shared with services_; storing true is seen by a handler between batch elements.
  std::shared_ptr<ShutdownFlag> stopping_ = std::make_shared<ShutdownFlag>(false);
};

TEST_F(RequestsTest, SingleLinesGetOneReplyUnlessTheyAreNotifications) {
  // Ids of every JSON type, nested objects and integers wider than 64 bits included, come back
  // exactly as written; the array form is version, method, params, id.
  const LineCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":1})", alive("1")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":null})", alive("null")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":0})", alive("0")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":""})", alive(R"("")")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":false})", alive("false")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":{"b":[1,{"a":2}]}})", alive(R"({"b":[1,{"a":2}]})")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":[-1.5,"x"]})", alive(R"([-1.5,"x"])")},
      {R"(["2.0","health.liveness",null,5])", alive("5")},
      // integers beyond 64 bits keep their digits
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":123456789012345678901234567890})",
       alive("123456789012345678901234567890")},
      {R"(["2.0","health.liveness",null,-123456789012345678901234567890])", alive("-123456789012345678901234567890")},
      {R"({"jsonrpc":"2.0","method":"nope","id":-123456789012345678901234567890})",
       error_reply(-32601, "unknown method: nope", "-123456789012345678901234567890")},
      {R"({"extra":[{"deep":{}}],"jsonrpc":"2.0","method":"health.liveness","id":2})", alive("2")},
      // notifications: no "id" key, whatever the outcome
      {R"({"jsonrpc":"2.0","method":"health.liveness"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {R"({"jsonrpc":"1.0","method":"health.liveness"})", std::nullopt},
      {R"(["2.0","health.liveness"])", std::nullopt},
      // refusals of the dispatcher
      {R"({"jsonrpc":"1.0","method":"health.liveness","id":3})",
       error_reply(-32600, R"(jsonrpc field must be \"2.0\")", "3")},
      {R"({"jsonrpc":"2.0","method":"nope","id":4})", error_reply(-32601, "unknown method: nope", "4")},
      {R"({"jsonrpc":"2.0","method":"a\"b","id":4})", error_reply(-32601, R"(unknown method: a\"b)", "4")},
      // the secure session layer's, never the dispatcher's (no session here)
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"s"},"id":6})",
       error_reply(-32602, "session_id not found in registry", "6")},
      // lines that are not a request: -32700, id null, always answered
      {"not json", error_reply(-32700, "parse error: expected ident at line 1 column 2")},
      {"", error_reply(-32700, "parse error: EOF while parsing a value at line 1 column 0")},
      {R"({"jsonrpc":"2.0","id":9})", error_reply(-32700, "parse error: missing field `method` at line 1 column 24")},
      {R"({"method":"health.liveness","id":9})",
       error_reply(-32700, "parse error: missing field `jsonrpc` at line 1 column 35")},
      {R"({"jsonrpc":"2.0","method":"a","method":"b","id":9})",
       error_reply(-32700, "parse error: duplicate field `method` at line 1 column 38")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":1} {})",
       error_reply(-32700, "parse error: trailing characters at line 1 column 53")},
      {R"(7)",
       error_reply(-32700, "parse error: invalid type: integer `7`, expected struct Request at line 1 column 1")},
  };
  // The line is streamed into the failure message so a failing case can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(single(c.line), c.reply) << c.line;
}

// A negotiate success reply with the result object and id spliced in as raw JSON text.
std::string negotiated(std::string_view result, std::string_view id) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", result, id);
}

TEST_F(RequestsTest, ZarnNegotiateIsAnsweredAloneForTheConnectionsOwnSessionWhateverItsId) {
  // No key for the session, so every success here is the null-cipher fallback.
  own_session(std::nullopt);
  const std::string null_cipher = R"({"cipher":"null","fallback":true,"server_nonce":"","version":"1.0"})";
  // 32 repetitions of ten digits give a 320-digit id, wider than any double can hold.
  std::string digits320;
  for (int i = 0; i < 32; ++i) digits320 += "1234567890";
  const struct {
    std::string line;
    std::string reply;
    // "none" marks a refused negotiation; any other value is the cipher the entry must name on
    // success.
    std::string audited_cipher;  // of the standalone path's entry
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","id":6})",
       error_reply(-32602, "zarn.negotiate requires session_id, client_nonce, ciphers/preferred_cipher", "6"), "none"},
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":[],"id":6})",
       error_reply(-32602, "session_id is required", "6"), "none"},
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"s1","client_nonce":"abc"},"id":6})",
       error_reply(-32602, "base64 decode failed: Invalid padding", "6"), "none"},
      // another connection's session is as unknown as one never issued
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"s2"},"id":"x"})",
       error_reply(-32602, "session_id not found in registry", R"("x")"), "none"},
      // answered without an id, and whatever version it names
      {R"({"jsonrpc":"1.0","method":"zarn.negotiate","params":{"session_id":"s1"}})", negotiated(null_cipher, "null"),
       "null"},
      {R"(["2.0","zarn.negotiate",{"session_id":"s1","ciphers":["chacha20-poly1305"]},3])",
       negotiated(null_cipher, "3"), "null"},
      {R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"s1"},"id":4})",
       negotiated(null_cipher, "4"), "null"},
      {R"(["2.0","zarn.negotiate",{"session_id":"s1"},123456789012345678901234567890])",
       negotiated(null_cipher, "123456789012345678901234567890"), "null"},
      // past a double's range too
      {R"(["2.0","zarn.negotiate",{"session_id":"s1"},)" + digits320 + "]", negotiated(null_cipher, digits320),
       "null"},
      {R"(["2.0","zarn.negotiate",{"session_id":"s1"},-)" + digits320 + "]",
       negotiated(null_cipher, "-" + digits320), "null"},
      {R"(["2.0","zarn.negotiate",{"session_id":"s1"}, 2)" + std::string(308, '0') + " ]",
       negotiated(null_cipher, "2" + std::string(308, '0')), "null"},
  };
  // Each case runs twice: sealed through single(), which must leave the audit count unchanged,
  // then plain through standalone(), which must add exactly one negotiate entry and send the same
  // reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = audit_count();
    EXPECT_EQ(single(c.line), c.reply);
    EXPECT_EQ(audit_count(), before);  // only the standalone path audits

    RecordingSink sink;
    const LineOutcome step = standalone(c.line, sink);
    EXPECT_TRUE(step.go_on);
    EXPECT_FALSE(step.upgrade.has_value());
    EXPECT_EQ(sink.written, c.reply);
    const auto entries = audit_entries();
    ASSERT_EQ(entries.size(), before + 1);
    // The entry just added must be a negotiate event; ASSERT stops the case rather than
    // dereferencing null.
    const auto* event = std::get_if<core::audit_events::ZarnNegotiate>(&entries.back().event);
    ASSERT_NE(event, nullptr);
    const bool success = c.audited_cipher != "none";
    // The audited session id is empty in every case, successful ones on "s1" included.
    EXPECT_EQ(event->session_id, "");
    EXPECT_EQ(event->cipher, c.audited_cipher);
    EXPECT_EQ(event->success, success);
    // Success is logged at Info, a refusal at Warn, both under the transport category.
    EXPECT_EQ(entries.back().severity, success ? core::AuditSeverity::Info : core::AuditSeverity::Warn);
    EXPECT_EQ(entries.back().category, core::AuditCategory::Transport);
  }

  // Other lines are answered as on sealed frames: no negotiation, no entry.
  // (a fifth item, or a fault after the id, makes a batch line that is no JSON)
  for (const std::string& line :
       {std::string(R"({"jsonrpc":"2.0","method":"health.liveness","id":1})"),
        std::string(R"([{"jsonrpc":"2.0","method":"zarn.negotiate","id":1}])"), std::string("{oops zarn.negotiate"),
        R"(["2.0","zarn.negotiate",{"session_id":"s1"},)" + digits320 + ",1]",
        R"(["2.0","zarn.negotiate",{"session_id":"s1"},)" + digits320 + " x"}) {
    SCOPED_TRACE(line);
    RecordingSink sink;
    const auto before = audit_count();
    const LineOutcome outcome = standalone(line, sink);
    EXPECT_TRUE(outcome.go_on);
    EXPECT_FALSE(outcome.upgrade.has_value());
    EXPECT_EQ(audit_count(), before);
    // The sealed helpers run after standalone, so this also shows the plain path answered these
    // lines exactly as sealed framing does.
    EXPECT_EQ(sink.reply(), line.starts_with('[') ? batch(line) : single(line));
  }
}

TEST_F(RequestsTest, OnlyTheStandaloneNegotiationHandsOnTheKeysItAgreed) {
  // Every key byte set to 7 gives the session a key, so the offered cipher can be agreed instead
  // of the null fallback.
  zarn::HandshakeKey key{};
  key.fill(7);
  own_session(key);
  const std::string line =
      R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"s1","ciphers":["chacha20-poly1305"]},"id":1})";
  RecordingSink sink;
  // Only this plain, standalone call may carry an upgrade in its outcome.
  const LineOutcome step = standalone(line, sink);
  EXPECT_TRUE(step.go_on);
  ASSERT_TRUE(step.upgrade.has_value());
  // Parsed rather than compared as text, because the server nonce differs per success.
  const auto reply = json::parse_strict(sink.written);
  ASSERT_TRUE(reply.has_value()) << sink.written;
  EXPECT_EQ((**reply)["result"]["cipher"], "chacha20-poly1305");
  const auto entries = audit_entries();
  const auto* event = std::get_if<core::audit_events::ZarnNegotiate>(&entries.back().event);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->cipher, "chacha20-poly1305");

  // On sealed frames it answers alike but upgrades nothing; a second
  // success draws a new nonce.
  RecordingSink sealed_sink;
  // Same line on sealed framing: the reply names the same cipher but the outcome carries no
  // upgrade.
  EXPECT_FALSE(answer(handle_single_request(line, services_, ctx_, sealed_sink, ConnectionFraming::Sealed), sealed_sink)
                   .upgrade.has_value());
  const auto again = json::parse_strict(sealed_sink.written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((**again)["result"]["cipher"], "chacha20-poly1305");
  // A second success on the same session must not reuse the first nonce.
  EXPECT_NE((**again)["result"]["server_nonce"], (**reply)["result"]["server_nonce"]);
}

TEST_F(RequestsTest, FailedNegotiationsOfOneRemoteSourceAreAuditedWithinItsAllowance) {
  // A remote origin with a source address is what ties failed negotiations to one allowance.
  ctx_.origin = ConnectionOrigin::Remote;
  ctx_.source = "198.51.100.4:9";
  const std::size_t before = audit_count();
  const std::string line = R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"nope"},"id":1})";
  // 400 failures, all answered with the not-found error whether or not they are audited.
  for (int i = 0; i < 400; ++i) {
    RecordingSink sink;
    EXPECT_TRUE(standalone(line, sink).go_on);
    EXPECT_NE(sink.written.find("session_id not found in registry"), std::string::npos);
  }
  // The default allowance is 100 a second, the rest wait for the second's
  // count; the run may straddle the turn of a second, not more.
  const std::size_t written = audit_count() - before;
  // At least one second's allowance of 100 is always written; the upper bound of 201 admits a run
  // that crosses one turn of a second and no more.
  EXPECT_GE(written, 100u);
  EXPECT_LE(written, 201u);
}

TEST_F(RequestsTest, ANotificationStillRunsItsMethod) {
  const auto before = audit_count();
  // An unknown method sent as a notification gets no reply, yet the dispatcher still runs and the
  // gate audits it.
  EXPECT_EQ(single(R"({"jsonrpc":"2.0","method":"security.nonexistent"})"), std::nullopt);
  EXPECT_EQ(audit_count(), before + 1);  // the permissive gate audited the unauthenticated call
}

TEST_F(RequestsTest, BatchesAnswerEachElementInOrderOrNothing) {
  // The error a non-object element draws; its id is null since none could be read.
  const std::string invalid_one =
      error_reply(-32600, "invalid request in batch: invalid type: integer `1`, expected struct Request");
  // An empty array, spaces around it included, is one error; notifications are left out of the
  // reply array, and a batch of only notifications gets nothing at all.
  const LineCase cases[] = {
      {"[]", error_reply(-32600, "empty batch")},
      {" [ ] ", error_reply(-32600, "empty batch")},
      {R"([1,{"jsonrpc":"2.0","method":"health.liveness","id":7}])", "[" + invalid_one + "," + alive("7") + "]"},
      {R"([{"jsonrpc":"2.0","method":"health.liveness"},{"jsonrpc":"2.0","method":"nope"}])", std::nullopt},
      {R"([{"jsonrpc":"2.0","method":"health.liveness"},{"jsonrpc":"2.0","method":"health.liveness","id":"b"}])",
       "[" + alive(R"("b")") + "]"},
      {R"([["2.0","health.liveness",null,5],["2.0","health.liveness",null,5,6]])",
       "[" + alive("5") + "," +
           error_reply(-32600, "invalid request in batch: invalid length 5, expected fewer elements in array") + "]"},
      {R"([{"jsonrpc":2,"method":"x","id":9},{"method":"x","id":9}])",
       "[" + error_reply(-32600, "invalid request in batch: invalid type: integer `2`, expected a string") + "," +
           error_reply(-32600, "invalid request in batch: missing field `jsonrpc`") + "]"},
      {R"([{"jsonrpc":"2.0","method":"zarn.negotiate"},{"jsonrpc":"2.0","method":"zarn.negotiate","id":[3]},{"jsonrpc":"2.0","method":"health.liveness","id":1}])",
       "[" + error_reply(-32600, "zarn.negotiate must be sent as a standalone request, not within a batch") + "," +
           error_reply(-32600, "zarn.negotiate must be sent as a standalone request, not within a batch", "[3]") + "," +
           alive("1") + "]"},
      {R"([{"jsonrpc":"1.0","method":"health.liveness","id":3},{"jsonrpc":"2.0","method":"nope","id":null}])",
       "[" + error_reply(-32600, R"(jsonrpc field must be \"2.0\")", "3") + "," +
           error_reply(-32601, "unknown method: nope") + "]"},
      {R"([{"jsonrpc":"2.0","method":"health.liveness","id":123456789012345678901234567890},)"
       R"(["2.0","health.liveness",null,-123456789012345678901234567890],)"
       R"({"jsonrpc":"2.0","method":"zarn.negotiate","id":99999999999999999999}])",
       "[" + alive("123456789012345678901234567890") + "," + alive("-123456789012345678901234567890") + "," +
           error_reply(-32600, "zarn.negotiate must be sent as a standalone request, not within a batch",
                       "99999999999999999999") +
           "]"},
      // the whole line is refused as one
      {R"([{"jsonrpc":"2.0","method":"health.liveness","id":1}] x)",
       error_reply(-32700, "batch parse error: trailing characters at line 1 column 55")},
      {R"([{"jsonrpc":"2.0","method":"health.liveness","id":1},)",
       error_reply(-32700, "batch parse error: EOF while parsing a value at line 1 column 53")},
      {std::string(129, '[') + std::string(129, ']'),
       error_reply(-32700, "batch parse error: recursion limit exceeded at line 1 column 129")},
  };
  // Each case runs on a fresh sink through the sealed batch helper.
  for (const auto& c : cases) EXPECT_EQ(batch(c.line), c.reply) << c.line;
}

// A key given twice is a fault only of the record that reads it: the
// request's own members fail the line, a typed params record fails its method
// with -32602 and the request's id, a skipped or loosely read key takes its
// later value; in a batch the fault stays with its element.
TEST_F(RequestsTest, AKeyGivenTwiceIsRefusedByTheRecordThatOwnsIt) {
  // A serialized timestamp record, reused so each case differs only in the fault under test.
  const std::string time = R"({"secs_since_epoch":1,"nanos_since_epoch":0})";
  // The remaining members of a valid threat, so the only fault in each response.evaluate case is
  // the repeated key.
  const std::string threat_rest =
      R"("severity":"Low","source":"s","target":"t","detected_at":)" + time + R"(,"description":"d","confidence":0.1)";
  // Builds a request with params spliced in raw and id 5 unless given; the id is raw JSON text.
  const auto call = [](std::string_view method, std::string_view params, std::string_view id = "5") {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params, id);
  };
  // Appends extra text after the timestamp, so a case can add a second key or a nested record to
  // an otherwise valid observation.
  const auto observation = [&](std::string_view extra) {
    return fmt::format(R"({{"connection_rate":1,"traffic_volume":2,"ports_accessed":[],"timestamp":{}{}}})", time,
                       extra);
  };
  const LineCase cases[] = {
      // the request's own members
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":1,"id":2})",
       error_reply(-32700, "parse error: duplicate field `id` at line 1 column 55")},
      {R"({"jsonrpc":"2.0","params":1,"method":"health.liveness","params":2,"id":1})",
       error_reply(-32700, "parse error: duplicate field `params` at line 1 column 63")},
      // skipped keys and dynamic values keep the later value
      {R"({"x":1,"x":{"k":[1],"k":2},"jsonrpc":"2.0","method":"health.liveness","id":1})", alive("1")},
      {R"({"jsonrpc":"2.0","method":"health.liveness","id":{"a":1,"a":{"b":2}}})", alive(R"({"a":{"b":2}})")},
      {call("health.liveness", R"({"a":1,"a":2})"), alive("5")},
      {call("security.advisory", R"({"source":1,"source":"gate-a"})"),
       R"({"jsonrpc":"2.0","result":{"reason":"no threats detected for source","source":"gate-a",)"
       R"("threat_ids":[],"verdict":"allow"},"id":5})"},
      // typed records read from params
      {call("metadata.analyze", R"({"topic":"data","key":"k","key":"j","origin_gate":"g","ttl":1})", R"("m")"),
       error_reply(-32602, "invalid gossip entry: duplicate field `key`", R"("m")")},
      {call("metadata.analyze", R"({"topic":"data","key":"k","origin_gate":"g","ttl":1,"payload":{"p":1,"p":2},)"
                                R"("x":1,"x":2})"),
       R"({"jsonrpc":"2.0","result":{"checks":[{"check":"topic_valid","passed":true},)"
       R"({"check":"key_format","passed":true},{"check":"origin_identity","passed":true},)"
       R"({"check":"ttl_valid","passed":true},{"check":"payload_size","passed":true},)"
       R"x({"check":"freshness","detail":"no expiry set (locally injected)","passed":true},)x"
       R"({"check":"lifetime","passed":true},{"check":"quarantine","passed":true}],"origin_gate":"g",)"
       R"("reason":"all checks passed","verdict":"allow"},"id":5})"},
      {call("baseline.anomaly", observation(R"(,"timestamp":1)")),
       error_reply(-32602, "invalid observation: duplicate field `timestamp`", "5")},
      {call("baseline.anomaly", observation(R"(,"http":{"request_rate":1,"request_rate":2})")),
       error_reply(-32602, "invalid observation: duplicate field `request_rate`", "5")},
      {call("baseline.anomaly",
            R"({"connection_rate":1,"traffic_volume":2,"ports_accessed":[],)"
            R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0,"secs_since_epoch":2}})"),
       error_reply(-32602, "invalid observation: duplicate field `secs_since_epoch`", "5")},
      {call("baseline.observe", observation(R"(,"extra":1,"extra":{"k":1,"k":2})")),
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":5})"},
      {call("response.evaluate",
            R"({"id":"i","threat_type":{"UnknownLineage":{"peer_id":"p","peer_id":"q"}},)" + threat_rest + "}"),
       error_reply(-32602, "invalid threat: duplicate field `peer_id`", "5")},
      {call("response.evaluate",
            R"({"id":"i","threat_type":{"UnknownLineage":{"peer_id":"p"},"UnknownLineage":{"peer_id":"q"}},)" +
                threat_rest + "}"),
       error_reply(-32602, "invalid threat: invalid value: map, expected map with a single key", "5")},
      {call("response.evaluate", R"({"id":"i","id":"j","threat_type":{"UnknownLineage":{"peer_id":"p"}},)" +
                                     threat_rest + "}"),
       error_reply(-32602, "invalid threat: duplicate field `id`", "5")},
      // one bad element among good ones
      {"[" + call("health.liveness", "{}", "1") + R"(,{"jsonrpc":"2.0","method":"a","method":"b","id":2},)" +
           call("metadata.analyze", R"({"topic":"a","topic":"b","key":"k","origin_gate":"g"})", "3") + "," +
           call("health.liveness", R"({"a":1,"a":2})", "4") + "]",
       "[" + alive("1") + "," + error_reply(-32600, "invalid request in batch: duplicate field `method`") + "," +
           error_reply(-32602, "invalid gossip entry: duplicate field `topic`", "3") + "," + alive("4") + "]"},
  };
  // Lines opening with '[' go to the batch helper, the rest to the single one, both sealed.
  for (const auto& c : cases) EXPECT_EQ(c.line.starts_with('[') ? batch(c.line) : single(c.line), c.reply) << c.line;
}

// Whatever comes before it, a fault in the line refuses the whole batch
// before any element runs, placed as reading the line whole places it.
TEST_F(RequestsTest, ABatchWithAFaultAnywhereRunsNoElement) {
  // 2000 elements, each with a trailing comma, so whatever fault text follows closes or breaks the
  // array; each method security.eN is unknown and would leave a gate entry if run.
  std::string valid = "[";
  for (int i = 0; i < 2000; ++i) valid += fmt::format(R"({{"jsonrpc":"2.0","method":"security.e{}","id":{}}},)", i, i);
  // Each fault makes the whole line invalid JSON; the 128 brackets sit inside the outer array,
  // giving a depth of 129, the same depth that trips the recursion limit in the batch table.
  const std::string faults[] = {"x]", "{}] x", R"({"a":1e400}])", "{}", "{\"a\":\"\xFF\"}]",
                                std::string(128, '[') + std::string(128, ']') + "]"};
  for (const auto& fault : faults) {
    const std::string line = valid + fault;
    SCOPED_TRACE(fault);
    const auto whole = json::parse_strict(line);
    ASSERT_FALSE(whole.has_value());
    const auto before = audit_count();
    // The expected message is built from a strict whole-line parse's own error, so the batch
    // reader must report the same fault at the same position.
    EXPECT_EQ(batch(line), error_reply(-32700, "batch parse error: " + whole.error().display()));
    // 2000 runnable elements came first, yet none may run before the fault is found.
    EXPECT_EQ(audit_count(), before);  // each element run would have left a gate entry
  }
}

TEST_F(RequestsTest, BatchElementsRunOneAfterAnotherInArrayOrder) {
  const auto before = audit_count();
  // The middle element is a notification: no reply in the array, but it still runs between the
  // other two.
  const auto reply =
      batch(R"([{"jsonrpc":"2.0","method":"security.first","id":1},{"jsonrpc":"2.0","method":"security.second"},)"
            R"({"jsonrpc":"2.0","method":"security.third","id":3}])");
  EXPECT_EQ(reply, "[" + error_reply(-32601, "unknown method: security.first", "1") + "," +
                       error_reply(-32601, "unknown method: security.third", "3") + "]");
  auto log = (*core_->try_read())->audit_log();
  // Reads from the count taken before the batch, so only its three entries come back, in log
  // order.
  auto entries = runner_.run(log->query_audit_events(before, 10));
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> methods;
  // std::get throws if an entry is not a gate permissive allow, so every entry must come from the
  // gate.
  for (const auto& e : entries) methods.push_back(std::get<core::audit_events::GatePermissiveAllow>(e.event).method);
  EXPECT_EQ(methods, (std::vector<std::string>{"security.first", "security.second", "security.third"}));
}

TEST_F(RequestsTest, ABatchHandsEachReplyOnAsItIsAnswered) {
  // A thousand audit entries make each page reply some 200 KB; the batch's
  // reply must leave element by element, never be held whole.
  auto log = (*core_->try_read())->audit_log();
  // 1000 padding entries so that every audit_log page of 1000 entries is large.
  for (int i = 0; i < 1000; ++i) {
    log->record_audit_event(core::audit_events::DefenseAction("t", "pad"), core::AuditSeverity::Info,
                            core::AuditCategory::DefenseEngine);
  }
  constexpr int kElements = 40;
  std::string line = "[";
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) line += ',';
    // 40 identical requests, each asking for 1000 entries, ids 0 to 39.
    line += fmt::format(R"({{"jsonrpc":"2.0","method":"security.audit_log","params":{{"limit":1000}},"id":{}}})", i);
  }
  line += ']';
  RecordingSink sink;
  ASSERT_TRUE(run_batch(line, sink));
  // One piece per element: each reply is handed on as soon as it is made.
  EXPECT_EQ(sink.pieces, static_cast<std::size_t>(kElements));
  const auto replies = json::parse_strict(sink.written);
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ((*replies)->size(), static_cast<std::size_t>(kElements));
  // The last element still sees all 1000 entries it asked for.
  EXPECT_EQ((**replies)[kElements - 1]["result"]["count"], 1000);
  // The mean reply size; with 40 replies of over 100 KB, holding two at once would exceed twice
  // this mean.
  const std::size_t one_reply = sink.written.size() / kElements;
  EXPECT_GT(one_reply, 100'000u);
  EXPECT_LT(sink.most_held, 2 * one_reply);  // never two replies at once
}

TEST_F(RequestsTest, ABatchStopsBetweenElementsOnceTheServerIsStopping) {
  const auto before = audit_count();
  RecordingSink sink;
  // Set after the second reply is handed on, so the batch must stop before its third element.
  sink.on_piece = [&] {
    if (sink.pieces == 2) stopping_->store(true);
  };
  // Each unknown method leaves one gate audit entry: it shows what was dispatched.
  const bool go_on = run_batch(R"([{"jsonrpc":"2.0","method":"security.a","id":1},)"
                               R"({"jsonrpc":"2.0","method":"security.b","id":2},)"
                               R"({"jsonrpc":"2.0","method":"security.c","id":3}])",
                               sink);
  // A stopped batch closes the connection: finish is never called, the sink is abandoned and the
  // reply array is left unclosed.
  EXPECT_FALSE(go_on);
  EXPECT_TRUE(sink.abandoned);
  EXPECT_EQ(sink.written, "[" + error_reply(-32601, "unknown method: security.a", "1") + "," +
                              error_reply(-32601, "unknown method: security.b", "2"));
  // Two gate entries show security.c was never dispatched.
  EXPECT_EQ(audit_count(), before + 2);
}

// A request whose values would pass the budget is never run nor answered:
// the connection closes, after the budget's WARN, as for a line that passes
// it. In a batch, the elements before it were answered; none after it runs.
TEST_F(RequestsTest, ARequestWhoseValuesWouldPassTheBudgetClosesTheConnection) {
  // 100,001 empty objects: "[{}" is 3 bytes, 100,000 ",{}" add 300,000 and "]" one more, 300,004
  // bytes of text, well under the 1,048,576-byte budget, so the budget must count the parsed
  // values rather than the line's length.
  std::string pad = "[{}";
  for (int i = 0; i < 100000; ++i) pad += ",{}";
  pad += "]";
  const std::string big = R"({"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"10.1.1.1","pad":)" +
                          pad + R"(},"id":7})";
  const std::string small = R"({"jsonrpc":"2.0","method":"health.liveness","id":1})";
  struct Case {
    const char* name;
    std::string line;
    std::string written;
  };
  const Case cases[] = {
      {"a single request", big, ""},
      {"a batch element", "[" + small + "," + big + R"(,{"jsonrpc":"2.0","method":"defense.quarantine",)"
                                                    R"("params":{"source":"10.2.2.2"},"id":8}])",
       "[" + alive("1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    // 1 << 20 is 1,048,576 bytes, the figure the WARN quotes.
    MessageBudget budget(1 << 20);
    MessageGuard share(budget);
    // The peer name the WARN message quotes.
    share.name_peer("UDS");
    RecordingSink sink(&share);
    EXPECT_FALSE(standalone(c.line, sink).go_on);
    EXPECT_EQ(sink.written, c.written);
    EXPECT_EQ(log.messages("WARN", "corvelin::ipc::server"),
              std::vector<std::string>{
                  "Message from UDS would pass the message budget of 1048576 bytes — closing connection"});
    // Nothing is left counted but the reply text's room.
    EXPECT_EQ(share.held(), sink.text().charged());
  }
  // Neither quarantine ran.
  const auto reply = single(R"({"jsonrpc":"2.0","method":"defense.status","id":2})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("quarantined_count":0)"), std::string::npos) << *reply;
}

// A fault's reply may quote the request (a string where a request was due):
// it counts against the connection's share as the values it quotes did, so
// one the budget cannot keep beside its text is not written, alone or in a
// batch, and the connection closes; a shorter one is answered.
TEST_F(RequestsTest, AFaultThatQuotesTheRequestCountsItsReply) {
  // A JSON string of that many 'q's, not a request, so the parse error quotes it back.
  const auto quoting = [](std::size_t bytes) { return "\"" + std::string(bytes, 'q') + "\""; };
  struct Case {
    std::string line;
    bool answered;
  };
  // 600 KiB is 614,400 bytes, counted once for the values and once for the quoting reply,
  // 1,228,800 in all, over the 1,048,576 budget; 100 KiB counted twice is 204,800 and fits.
  const Case cases[] = {
      {quoting(600 * 1024), false},
      {"[" + quoting(600 * 1024) + "]", false},
      {quoting(100 * 1024), true},
      {"[" + quoting(100 * 1024) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 10));
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    MessageBudget budget(1 << 20);
    MessageGuard share(budget);
    RecordingSink sink(&share);
    (void)standalone(c.line, sink);
    // Only a written error reply contains the quoted run of 'q's.
    EXPECT_EQ(sink.written.find("qqqq") != std::string::npos, c.answered) << sink.written.substr(0, 100);
    EXPECT_EQ(log.messages("WARN", "corvelin::ipc::server").size(), c.answered ? 0u : 1u);
  }
}

// A method's reply counts what it holds (here the text it echoes) against
// the connection's share: one the budget cannot keep is not written and
// its text is refused, so that the connection closes, a notification's too
// (it has no reply, but the WARN says the connection closes).
TEST_F(RequestsTest, AReplyTheBudgetCannotKeepClosesTheConnectionANotificationsToo) {
  // An origin_gate 600 KiB long, which metadata.analyze echoes back in its reply.
  const std::string params =
      R"({"topic":"t","key":"k","origin_gate":")" + std::string(600 * 1024, 'g') + R"("})";
  // Once as a request with id 3, once as a notification with no id.
  for (const std::string id : {R"(,"id":3)", ""}) {
    SCOPED_TRACE(id);
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    MessageBudget budget(1 << 20);
    MessageGuard share(budget);
    RecordingSink sink(&share);
    const std::string line = R"({"jsonrpc":"2.0","method":"metadata.analyze","params":)" + params + id + "}";
    (void)runner_.run(handle_single_request(line, services_, ctx_, sink, ConnectionFraming::Plain));
    // The reply text is refused and left empty in both cases, and one WARN is logged even for the
    // notification.
    EXPECT_TRUE(sink.text().refused());
    EXPECT_EQ(sink.text().size(), 0u);
    EXPECT_EQ(log.messages("WARN", "corvelin::ipc::server").size(), 1u);
  }
}

TEST_F(RequestsTest, AMethodThatReachesAStoppedCoreChangesNothing) {
  // One source is quarantined before the stop, so a later release would show as a change.
  ASSERT_TRUE(single(R"({"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"10.0.0.9"},"id":0})"));
  {
    // The writer is dropped at the end of the block, so later reads of the core can take the lock.
    auto writer = runner_.run(core_->write());
    ASSERT_TRUE(runner_.run(writer->stop()).has_value());
  }
  const auto quarantine_file = dir_.path() / "quarantine.json";
  // The quarantine file's write time before any call, to prove no call rewrites it.
  const auto written_at = std::filesystem::last_write_time(quarantine_file);
  const auto audited = audit_count();
  const std::string observation =
      R"({"connection_rate":1.0,"traffic_volume":1,"ports_accessed":[],"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0}})";
  // Each entry continues a request after "method":, so it starts with the quoted method name and
  // may add params.
  const std::string calls[] = {
      R"("defense.quarantine","params":{"source":"10.0.0.1"})",
      R"("defense.release","params":{"source":"10.0.0.9"})",
      R"("baseline.observe","params":)" + observation,
      R"("baseline.reset")",
      R"("security.scan")",
      R"("security.detect")",
      R"("threat.report")",
      R"("security.advisory","params":{"source":"10.0.0.2"})",
  };
  for (const auto& call : calls) {
    // Every call is refused with -32000 and its own id instead of running.
    EXPECT_EQ(single(R"({"jsonrpc":"2.0","id":1,"method":)" + call + "}"),
              error_reply(-32000, "server is stopping", "1"))
        << call;
  }
  // Not even the gate leaves an entry once the core has stopped.
  EXPECT_EQ(audit_count(), audited);
  EXPECT_EQ(std::filesystem::last_write_time(quarantine_file), written_at);
  auto locked = core_->try_read();
  ASSERT_TRUE(locked.has_value());
  // The quarantine placed before the stop stands and the one asked after it was never placed.
  EXPECT_TRUE((*locked)->defense().is_quarantined("10.0.0.9"));
  EXPECT_FALSE((*locked)->defense().is_quarantined("10.0.0.1"));
  const auto metrics = (*locked)->metrics().snapshot();
  // Scans and screened requests stay at zero, so no refused call reached the core's counters.
  EXPECT_EQ(metrics.scans_performed, 0u);
  EXPECT_EQ(metrics.requests_screened, 0u);
}

}  // namespace
}  // namespace corvelin::ipc
