/*
 * Tests the line-based JSON-RPC connection loop. serve_lines runs one connection over one end of
 * an in-process stream pair. It cuts the input into trimmed lines, gives those starting with '['
 * to the batch handler and the rest to the single handler, and writes each non-empty reply
 * followed by a line feed. serve_jsonrpc_connection does the same with the server's real dispatch.
 * Fake handlers record every call in a shared Recorder, so the tests can check order, concurrency,
 * the context a line was served with, and the release of per-connection state.
 */
#include "server/ipc/jsonrpc/connection_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "server/ipc/framing/line.hpp"
#include "support/budget_charge_access.hpp"
#include "support/line_handlers.hpp"
#include "support/socket_peer.hpp"
#include "support/started_core.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/services.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::eventually;
using corvelin::testing::LogCapture;
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::StandInLines;
using corvelin::ipc::testing::services_with;
using corvelin::ipc::testing::started_core;
using corvelin::ipc::testing::stream_pair;

// What the fake handlers saw. A line "sleep" takes 30 ms to answer, "hang"
// never answers, "silent" is answered with nothing.
struct Recorder {
  // Guards every field below: connection tasks update them while the test thread reads them.
  std::mutex mutex;
  std::vector<std::string> lines;  // "single:<line>" or "batch:<line>"
  std::vector<AuthMode> modes;
  std::vector<ConnectionContext> contexts;
  // Replies being computed right now; most_in_flight keeps the peak, which shows whether one
  // connection ever served two lines at once.
  int in_flight = 0;
  int most_in_flight = 0;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// Records the call, then for "sleep" or "hang" waits on a timer on the coroutine's own executor,
// so the wait suspends instead of blocking the runner. The reply goes into the sink unless the
// line is "silent".
Task<LineOutcome> fake_reply(std::shared_ptr<Recorder> rec, std::string kind, std::string line,
                             ConnectionContext context, ReplySink& sink) {
  {
    std::lock_guard lock(rec->mutex);
    rec->lines.push_back(kind + ":" + line);
    rec->modes.push_back(context.mode);
    rec->contexts.push_back(context);
    // The counter is incremented before the peak is taken, so this call counts toward it.
    rec->most_in_flight = std::max(rec->most_in_flight, ++rec->in_flight);
  }
  if (line == "sleep" || line == "hang") {
    // An hour is far beyond any test, so "hang" stands for a reply that never comes.
    asio::steady_timer timer(co_await asio::this_coro::executor, line == "hang" ? 1h : 30ms);
    co_await timer.async_wait(use_tuple);
  }
  {
    std::lock_guard lock(rec->mutex);
    --rec->in_flight;
  }
  if (line != "silent") sink.text() += kind + ":" + line;
  co_return LineOutcome{};
}

// Both lambdas capture rec by value, so each copy of these handlers keeps the Recorder alive; one
// test counts exactly these references.
StandInLines fake_handlers(const std::shared_ptr<Recorder>& rec) {
  StandInLines handlers;
  handlers.single = [rec](std::string_view line, const Services&, const ConnectionContext& context, ReplySink& sink,
                          ConnectionFraming) { return fake_reply(rec, "single", std::string(line), context, sink); };
  handlers.batch = [rec](std::string_view line, const Services&, const ConnectionContext& context, ReplySink& sink,
                         ConnectionFraming) { return fake_reply(rec, "batch", std::string(line), context, sink); };
  return handlers;
}

class ConnectionLoopTest : public ::testing::Test {
 protected:
  // Serves one end of a socket pair with the loop; the other end is the test's.
  SocketPeer start(StandInLines handlers, ConnectionContext context = {},
                   std::shared_ptr<const Services> services = std::make_shared<const Services>()) {
    // The loop's task takes the server end and owns it from then on; the client end is returned to
    // the test.
    auto [stream, peer] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(),
              serve_lines(std::move(stream), std::move(context), std::move(services), std::move(handlers)),
              "test connection");
    return std::move(peer);
  }

  // The same with the server's own answers.
  SocketPeer start_dispatching(std::shared_ptr<const Services> services) {
    auto [stream, peer] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(), serve_jsonrpc_connection(std::move(stream), {}, std::move(services)),
              "test connection");
    return std::move(peer);
  }

  // Sends `input` in the given pieces (apart in time, so that they arrive as
  // separate reads), ends the input and returns everything written back.
  std::string exchange(const std::vector<std::string>& pieces) {
    SocketPeer peer = start(fake_handlers(rec_));
    for (const auto& piece : pieces) {
      EXPECT_TRUE(peer.send(piece));
      std::this_thread::sleep_for(10ms);
    }
    // Closing the write side is the end of input that lets the loop serve an unterminated last
    // line and then close.
    peer.finish();
    std::string out = peer.read_to_end();
    EXPECT_TRUE(peer.closed());
    return out;
  }

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  corvelin::testing::TaskRunner runner_;
};

TEST_F(ConnectionLoopTest, CutsLinesAtLineFeedsAndRoutesByTheirFirstCharacter) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> seen;
    std::string written;
  };
  // Lines are cut at LF only, with one CR before it removed, so an inner CR stays. Blank lines
  // never reach a handler, and a final line without LF is still served at end of input. After a
  // line that is not UTF-8, nothing more is read or answered.
  const Case cases[] = {
      {"crlf and lf alike", {"a\r\nb\n"}, {"single:a", "single:b"}, "single:a\nsingle:b\n"},
      {"blank lines skipped", {"\n  \t\n\r\n\xc2\xa0\n x \n"}, {"single:x"}, "single:x\n"},
      {"inner carriage return kept", {"a\rb\n"}, {"single:a\rb"}, "single:a\rb\n"},
      {"batch by bracket", {"[1]\n [2] \n"}, {"batch:[1]", "batch:[2]"}, "batch:[1]\nbatch:[2]\n"},
      {"several lines, one packet",
       {"one\ntwo\nthree\n"},
       {"single:one", "single:two", "single:three"},
       "single:one\nsingle:two\nsingle:three\n"},
      {"one line, several packets",
       {"hel", "lo\r", "\nnext\n"},
       {"single:hello", "single:next"},
       "single:hello\nsingle:next\n"},
      {"last line cut by the end of input", {"a\ntail"}, {"single:a", "single:tail"}, "single:a\nsingle:tail\n"},
      {"notification answered with nothing", {"silent\na\n"}, {"single:silent", "single:a"}, "single:a\n"},
      {"invalid UTF-8 ends the connection", {"a\n\xff\nb\n"}, {"single:a"}, "single:a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder per case keeps seen() to this case's lines; exchange hands the handlers
    // whatever rec_ holds at that moment.
    rec_ = std::make_shared<Recorder>();
    EXPECT_EQ(exchange(c.pieces), c.written);
    EXPECT_EQ(rec_->seen(), c.seen);
  }
  // Nothing above is worth a warning.
  EXPECT_TRUE(logs_.messages("WARN", "corvelin::ipc::server").empty());
}

TEST_F(ConnectionLoopTest, AnswersRequestsInOrderOneAtATime) {
  SocketPeer peer = start(fake_handlers(rec_));
  // All four lines arrive together, yet the peak of 1 shows that the next line is not started
  // while a sleeping one is still being answered.
  ASSERT_TRUE(peer.send("sleep\nfast\nsleep\nlast\n"));
  peer.finish();
  EXPECT_EQ(peer.read_to_end(), "single:sleep\nsingle:fast\nsingle:sleep\nsingle:last\n");
  EXPECT_EQ(rec_->most_in_flight, 1);
}

TEST_F(ConnectionLoopTest, AHangingRequestHoldsOnlyItsOwnConnection) {
  SocketPeer stuck = start(fake_handlers(rec_));
  ASSERT_TRUE(stuck.send("hang\n"));
  // Waits until the stuck line is inside its handler, so the second connection runs while the
  // first is held.
  ASSERT_TRUE(eventually([&] { return rec_->seen().size() == 1; }));
  SocketPeer other = start(fake_handlers(rec_));
  ASSERT_TRUE(other.send("x\n"));
  other.finish();
  EXPECT_EQ(other.read_to_end(), "single:x\n");
}

TEST_F(ConnectionLoopTest, RefusesALineLongerThanEightMebibytesAndClosesOnlyThatConnection) {
  struct Case {
    std::string name;
    std::string line;
    bool served;
  };
  // kMaxRequestLineBytes is 8388608, per the warning below; the LF or CR LF terminator does not
  // count toward it.
  const std::string limit(kMaxRequestLineBytes, 'x');
  const Case cases[] = {
      {"exactly the limit", limit + "\n", true},
      {"the limit with CR LF", limit + "\r\n", true},
      {"the limit at the end of input", limit, true},
      {"one byte over", limit + "x\n", false},
      {"one byte over at the end of input", limit + "x", false},
      {"far over, no line feed", limit + limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Recorder>();
    logs_.clear();
    SocketPeer bystander = start(fake_handlers(rec_));
    SocketPeer peer = start(fake_handlers(rec_));
    // A line this large fills the socket buffers, so it is written from another thread while this
    // one reads; the send fails once the server closes.
    std::thread writer([&] {
      peer.send(c.line);  // fails once the server has closed
      peer.finish();
    });
    const std::string out = peer.read_to_end();
    writer.join();
    EXPECT_TRUE(peer.closed());
    // A served line comes back as "single:" (7 bytes), the line and an LF, which is 8 bytes more
    // than the limit; a refused one gets nothing.
    EXPECT_EQ(out.size(), c.served ? kMaxRequestLineBytes + 8 : 0u);
    const auto warnings = logs_.messages("WARN", "corvelin::ipc::server");
    if (c.served) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings,
                std::vector<std::string>{"JSON-RPC request line longer than 8388608 bytes — closing connection"});
    }
    // The other connection is untouched.
    ASSERT_TRUE(bystander.send("still\n"));
    EXPECT_EQ(bystander.read_line(), "single:still\n");
  }
}

// A line counts against the message budget until its reply is written: a
// client that never reads its replies cannot have its lines held uncounted.
TEST_F(ConnectionLoopTest, ALineCountsAgainstTheBudgetWhileItIsAnswered) {
  // A budget of 1 MiB, enough for the 100 KiB line.
  MessageBudget budget(1 << 20);
  auto held = std::make_shared<std::vector<std::uint64_t>>();
  StandInLines h;
  h.single = [&budget, held](std::string_view line, const Services&, const ConnectionContext&, ReplySink& sink,
                             ConnectionFraming) -> Task<LineOutcome> {
    held->push_back(budget.held());
    sink.text() += std::to_string(line.size());
    co_return LineOutcome{};
  };
  auto ended = std::make_shared<std::atomic<bool>>(false);
  h.on_connection_ended = [ended](const Services&, std::optional<std::string>, std::uint64_t) -> Task<void> {
    *ended = true;
    co_return;
  };
  auto [stream, peer] = stream_pair(runner_.executor());
  // Charges the stream's message guard against this budget before the loop starts.
  MessageGuardAccess::count_against(*stream.message_guard(), budget);
  rt::spawn(runner_.executor(),
            serve_lines(std::move(stream), ConnectionContext{}, std::make_shared<const Services>(), std::move(h)),
            "test connection");
  const std::string big(100 * 1024, 'b');
  ASSERT_TRUE(peer.send(big + "\n"));
  EXPECT_EQ(peer.read_line(), "102400\n");
  ASSERT_TRUE(peer.send("small\n"));
  EXPECT_EQ(peer.read_line(), "5\n");
  ASSERT_EQ(held->size(), 2u);
  // While the 100 KiB line is being answered, at least its size minus kMessageAllowanceBytes is
  // still held.
  EXPECT_GE((*held)[0], big.size() - kMessageAllowanceBytes);
  // Once the first reply is written, its charge is gone: the second handler sees nothing held.
  EXPECT_EQ((*held)[1], 0u);
  peer.close();
  // The connection, and its share of the budget, end before the budget does.
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  // The runner stops while budget is still alive; ended being true first shows that the connection
  // gave back its share before that.
  runner_.shutdown();
}

TEST_F(ConnectionLoopTest, AnswersEveryLineWithTheContextTheConnectionMade) {
  // The mode is the connection's, fixed when it was accepted: the loop does
  // not look at the environment.
  ScopedEnv mode("CORVELIN_AUTH_MODE");
  ConnectionContext context;
  context.origin = ConnectionOrigin::Remote;
  context.source = "192.0.2.7:40522";
  context.mode = AuthMode::Enforced;
  SocketPeer first = start(fake_handlers(rec_), context);
  ASSERT_TRUE(first.send("a\n"));
  ASSERT_EQ(first.read_line(), "single:a\n");
  // Changing the environment mid-connection does not change the mode the next line sees.
  mode.set("strict");
  ASSERT_TRUE(first.send("b\n"));
  ASSERT_EQ(first.read_line(), "single:b\n");
  // Started with a default context, so its line is served in Permissive mode.
  SocketPeer second = start(fake_handlers(rec_));
  ASSERT_TRUE(second.send("c\n"));
  ASSERT_EQ(second.read_line(), "single:c\n");

  // Other connection tasks may still touch the recorder, so it is read under its lock.
  std::lock_guard lock(rec_->mutex);
  EXPECT_EQ(rec_->modes, (std::vector{AuthMode::Enforced, AuthMode::Enforced, AuthMode::Permissive}));
  EXPECT_EQ(rec_->contexts[1].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(rec_->contexts[1].source, "192.0.2.7:40522");
  // The loop passes the context on as it was given and adds no token.
  EXPECT_FALSE(rec_->contexts[1].token.has_value());
}

TEST_F(ConnectionLoopTest, ReleasesTheConnectionsStateWhenItEnds) {
  std::vector<SocketPeer> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(start(fake_handlers(rec_)));
  for (auto& peer : peers) ASSERT_TRUE(peer.send("a\n"));
  for (auto& peer : peers) ASSERT_EQ(peer.read_line(), "single:a\n");
  // Each live connection holds its own copy of both handlers.
  EXPECT_EQ(rec_.use_count(), 1 + 2 * 4);
  for (auto& peer : peers) peer.close();
  // When each loop ends it drops its handlers, leaving only the fixture's reference.
  EXPECT_TRUE(eventually([&] { return rec_.use_count() == 1; }));
}

TEST_F(ConnectionLoopTest, TakesNoFurtherLineOnceTheServerIsStopping) {
  auto stopping = std::make_shared<ShutdownFlag>(false);
  // The flag is shared with the services, so the test can raise it while the connection is live;
  // no core is given.
  SocketPeer peer = start(fake_handlers(rec_), {}, services_with(nullptr, stopping));
  ASSERT_TRUE(peer.send("a\n"));
  ASSERT_EQ(peer.read_line(), "single:a\n");
  // Once raised, the loop takes no further line: "b" never reaches a handler and the connection
  // closes without a reply.
  stopping->store(true);
  ASSERT_TRUE(peer.send("b\n"));
  EXPECT_EQ(peer.read_to_end(), "");
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(rec_->seen(), std::vector<std::string>{"single:a"});
}

class ConnectionLoopWithCoreTest : public ConnectionLoopTest {
 protected:
  void SetUp() override {
    ConnectionLoopTest::SetUp();
    // Starts a real core with the default config in a temporary directory, on the same runner as
    // the connections.
    auto started = started_core(runner_, core::Config{}, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    core_ = std::move(*started);
  }

  TempDir dir_;
  SharedCore core_;
};

TEST_F(ConnectionLoopWithCoreTest, TheDispatchingHandlersAnswerLinesBatchesAndNotifications) {
  SocketPeer peer = start_dispatching(services_with(core_));
  // A request ending in CR LF, a notification, a one-element batch and malformed JSON. The
  // notification writes nothing, and the parse error (-32700, id null) is the last reply.
  ASSERT_TRUE(
      peer.send("{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1}\r\n"
                "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n"
                "[{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":\"b\"}]\n"
                "{oops\n"));
  peer.finish();
  EXPECT_EQ(peer.read_line(), "{\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"alive\"},\"id\":1}\n");
  EXPECT_EQ(peer.read_line(), "[{\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"alive\"},\"id\":\"b\"}]\n");
  const std::string refused = peer.read_to_end();
  EXPECT_TRUE(refused.starts_with("{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error: "))
      << refused;
  EXPECT_TRUE(refused.ends_with("},\"id\":null}\n")) << refused;
  EXPECT_TRUE(peer.closed());
}

TEST_F(ConnectionLoopWithCoreTest, ABatchWrittenInPiecesIsTheSameLineOnTheWire) {
  // Far past the flush threshold, so the reply leaves in several writes.
  constexpr int kElements = 3000;
  std::string line = "[";
  std::string expected = "[";
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) {
      line += ',';
      expected += ',';
    }
    line += "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":" + std::to_string(i) + "}";
    expected += "{\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"alive\"},\"id\":" + std::to_string(i) + "}";
    // Notifications in between give no reply and no separator.
    line += ",{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}";
  }
  line += "]\n";
  expected += "]\n";
  // More than twice the flush threshold, so the sink flushes more than once within this one reply.
  ASSERT_GT(expected.size(), 2 * StreamReplySink::kFlushThreshold);
  SocketPeer peer = start_dispatching(services_with(core_));
  // The request is large, so it is written from another thread while this one reads, as above.
  std::thread writer([&] {
    peer.send(line);
    // A batch made only of notifications writes nothing, not even a line feed, which is why the
    // output equals expected exactly.
    peer.send("[{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}]\n");
    peer.finish();
  });
  const std::string out = peer.read_to_end();
  writer.join();
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace corvelin::ipc
