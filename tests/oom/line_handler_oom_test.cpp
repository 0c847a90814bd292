// JSON-RPC lines through the real line handler, a reply sink and the
// connection's share of the budget, with each allocation of the worker that
// answers them failing in turn, once and for good: the process lives, the
// line is answered as usual, with -32603, or the connection closes, nothing
// stays charged, and the same line is served as usual afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "oom/oom_run.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"
#include "server/ipc/zarn/session_registry.hpp"
#include "support/dispatch_fixture.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::testing;
using namespace corvelin::ipc::testing;

// Every reply here fits; the sink's copy is made in room taken before the
// failure is armed.
constexpr std::size_t kLineReplyRoom = 64 * 1024;

struct LineRun {
  StepEnd end;
  std::string reply;  // what the sink handed on
};

// Turns a reply's parts that differ from one answer to the next (a fresh
// nonce) into fixed text.
using Normalise = std::string (*)(std::string);
std::string as_written(std::string reply) { return reply; }
std::string without_nonce(std::string reply) {
  static const std::regex nonce(R"("server_nonce":"[^"]*")");
  return std::regex_replace(reply, nonce, R"("server_nonce":"")");
}

struct OomLine {
  std::string name;
  std::string line;
  Normalise normalise = as_written;
};

// Whether `reply` is what a request answered under a failing allocation may
// be given: its usual reply, or -32603 with its id; element by element in a
// batch's reply.
bool usual_or_internal_error(const json::Json& reply, const json::Json& usual) {
  if (reply == usual) return true;
  if (reply.is_array() && usual.is_array() && reply.size() == usual.size()) {
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (!usual_or_internal_error(reply[i], usual[i])) return false;
    }
    return true;
  }
  return reply.is_object() && usual.is_object() && reply.contains("error") && reply["error"]["code"] == -32603 &&
         reply["id"] == usual["id"];
}

class LineHandlerOomTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    services_.sessions = zarn::make_session_registry();
    zarn::HandshakeKey key{};
    key.fill(7);
    runner_.run(zarn::register_session(*services_.sessions, "keyed", key));
    runner_.run(zarn::register_session(*services_.sessions, "plain", std::nullopt));
  }

  // The line answered on the runtime's worker, its nth allocation failing in
  // `mode` (n = 0: none fails), as the connection loop runs it: the handler,
  // then the sink's finish.
  LineRun run_line(const std::string& line, CountedShare& counted, std::size_t n, AllocationFailure mode) {
    auto run = [](const Services& services, ConnectionContext ctx, std::string_view text, MessageGuard& share,
                  std::size_t nth, AllocationFailure how) -> Task<LineRun> {
      LineRun out;
      out.reply.reserve(kLineReplyRoom);
      std::optional<BoundedReplySink> sink;
      sink.emplace(
          kLineReplyRoom,
          [&out](std::string_view reply) -> Task<bool> {
            out.reply.assign(reply);
            co_return true;
          },
          &share);
      out.end = co_await run_failing(nth, how, [&]() -> Task<bool> {
        const auto framing = ConnectionFraming::Plain;
        LineOutcome outcome;
        if (text.starts_with('[')) {
          outcome = co_await handle_batch(text, services, ctx, *sink, framing);
        } else {
          outcome = co_await handle_single_request(text, services, ctx, *sink, framing);
        }
        if (!outcome.go_on) co_return false;
        const bool finished = co_await sink->finish();
        sink.reset();
        co_return finished;
      });
      sink.reset();
      co_return out;
    };
    return runner_.run(run(services_, context_, line, counted.share, n, mode));
  }

  std::string usual_reply(const OomLine& c) {
    CountedShare counted;
    const LineRun run = run_line(c.line, counted, 0, AllocationFailure::Transient);
    EXPECT_FALSE(run.end.out_of_memory || run.end.closed) << c.line;
    return c.normalise(run.reply);
  }

  // Every allocation of the line fails in turn, in both modes.
  void fail_each_allocation_of(const OomLine& c) {
    SCOPED_TRACE(c.name);
    const std::string usual = usual_reply(c);
    ASSERT_FALSE(usual.empty()) << c.line;
    const auto usual_value = json::parse_strict(usual);
    ASSERT_TRUE(usual_value.has_value()) << usual;
    const auto made = fail_each_allocation_both_ways(c.name, [&](std::size_t n, AllocationFailure mode) {
      CountedShare counted;
      const LineRun run = run_line(c.line, counted, n, mode);
      const std::string at = fmt::format("allocation {}, {}", n, allocation_failure_name(mode));
      counted.expect_all_given_back(n, mode);
      if (!run.end.out_of_memory && !run.end.closed) {
        const auto reply = json::parse_strict(c.normalise(run.reply));
        EXPECT_TRUE(reply.has_value() && usual_or_internal_error(*reply, *usual_value))
            << at << ": " << run.reply;
      }
      EXPECT_EQ(usual_reply(c), usual) << "after " << at;
    });
    EXPECT_GT(made.transient, 0u);
    report_allocations(c.name, made);
  }

  ConnectionContext context_;
};

std::string numbers(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", i % 3 == 0 ? "-1.5e3" : "17");
  return out;
}

TEST_F(LineHandlerOomTest, LinesOfEveryShape) {
  const std::string members = R"("a":[1,2,3],"b":{"c":"d","e":[true,false,null]},"f":"text")";
  const OomLine cases[] = {
      {"object", R"({"jsonrpc":"2.0","method":"health.liveness","params":{)" + members + R"(},"id":1})"},
      {"array form", R"(["2.0","health.liveness",{)" + members + R"(},7])"},
      {"nested arrays",
       R"({"jsonrpc":"2.0","method":"health.liveness","params":[[1,[2,[3,[4,[5]]]]],[[],[[]]],[)" + numbers(24) +
           R"(]],"id":[1,[2]]})"},
      {"strings",
       R"({"jsonrpc":"2.0","method":"health.liveness","params":{"s":["\u00e9\u00e8","tab\there","a\"quote",")" +
           std::string(300, 'x') + R"("]},"id":"a string id \u263a"})"},
      {"numbers",
       R"({"jsonrpc":"2.0","method":"health.liveness","params":[)" + numbers(30) +
           R"(,18446744073709551615,-9223372036854775808,1e308],"id":123456789012345678901234567890})"},
      {"repeated keys",
       R"({"jsonrpc":"2.0","method":"health.liveness","params":{"k":[1,2],"k":{"x":[3]},"k":"last"},"id":2})"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"no.such","params":{)" + members + R"(},"id":3})"},
      {"not a request", R"({"jsonrpc":"2.0","id":[1,2,3],"params":{)" + members + R"(}})"},
      {"not json", R"({"jsonrpc":"2.0","method":"health.liveness","params":[1,2,{"a":[3,4)"},
      {"batch",
       R"([{"jsonrpc":"2.0","method":"health.liveness","params":{)" + members +
           R"(},"id":1},{"jsonrpc":"2.0","method":"health.liveness"},{"jsonrpc":"2.0"},17,)" +
           R"(["2.0","health.liveness",[1,[2]],"x"],{"jsonrpc":"2.0","method":"defense.status","id":2}])"},
      {"batch not json", R"([{"jsonrpc":"2.0","method":"health.liveness","id":1},[1,2)"},
  };
  for (const auto& c : cases) fail_each_allocation_of(c);
}

TEST_F(LineHandlerOomTest, MethodsThatAnswer) {
  const OomLine cases[] = {
      {"defense.quarantine",
       R"({"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"10.0.0.9","reason":"probe","threat_id":"t-9"},"id":4})"},
      {"defense.status", R"({"jsonrpc":"2.0","method":"defense.status","id":5})"},
      {"health.readiness", R"({"jsonrpc":"2.0","method":"health.readiness","id":6})"},
  };
  // The listing holds a few records.
  for (int i = 0; i < 6; ++i) quarantine(fmt::format("192.0.2.{}", i));
  for (const auto& c : cases) fail_each_allocation_of(c);
}

TEST_F(LineHandlerOomTest, Negotiation) {
  const OomLine cases[] = {
      {"zarn.negotiate null cipher",
       R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"plain","ciphers":["chacha20-poly1305"]},"id":8})"},
      {"zarn.negotiate keyed",
       R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"keyed","client_nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ciphers":["chacha20-poly1305"]},"id":9})",
       without_nonce},
      {"zarn.negotiate array form",
       R"(["2.0","zarn.negotiate",{"session_id":"plain","preferred_cipher":"null"},10])"},
      {"zarn.negotiate refused", R"({"jsonrpc":"2.0","method":"zarn.negotiate","params":{"session_id":"none"},"id":11})"},
  };
  for (const auto& c : cases) {
    // Only the connection's own session can be negotiated.
    context_.session_id = c.line.find("keyed") != std::string::npos ? "keyed" : "plain";
    fail_each_allocation_of(c);
  }
}

}  // namespace
}  // namespace corvelin::ipc
