#include "server/ipc/transport/connection_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/line_reader.hpp"
#include "support/budget_charge_access.hpp"
#include "support/log_capture.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::stream_pair;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes handed back are a copy the peer's bytes made: they count against
// the connection's share until they are read, and a hand-back past the
// budget is refused whole.
TEST(ConnectionStreamTest, HandedBackBytesCountUntilRead) {
  corvelin::testing::TaskRunner runner;
  auto [stream, client] = stream_pair(runner.executor());
  MessageBudget budget(64 * 1024);
  MessageGuardAccess::count_against(*stream.message_guard(), budget);
  ASSERT_TRUE(stream.hand_back(std::string(40 * 1024, 'h')));
  EXPECT_EQ(budget.held(), 40u * 1024 - kConnectionAllowanceBytes);
  std::string into(40 * 1024, '\0');
  EXPECT_EQ(stream.read_ready(std::span<char>(into.data(), into.size())), into.size());
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(stream.hand_back(std::string(100 * 1024, 'h')));
  EXPECT_EQ(stream.handed_back(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ConnectionStreamTest, ReadsWhatIsReadyWithoutWaiting) {
  corvelin::testing::TaskRunner runner;
  auto [stream, client] = stream_pair(runner.executor());
  char buf[8];
  auto ready = [&](std::size_t room) { return std::string(buf, stream.read_ready(std::span<char>(buf, room))); };
  EXPECT_EQ(ready(8), "");  // nothing sent yet: no wait, nothing read
  ASSERT_TRUE(stream.hand_back("ab"));
  ASSERT_TRUE(client.send("cdefghijk"));
  EXPECT_EQ(ready(8), "ab");  // handed-back bytes first, alone
  EXPECT_EQ(ready(3), "cde");  // never more than asked for
  EXPECT_EQ(ready(0), "");
  EXPECT_EQ(ready(8), "fghijk");
  client.finish();
  EXPECT_EQ(ready(8), "");  // the end of input is left to the next read
  EXPECT_TRUE(runner.run([](ConnectionStream& s) -> Task<bool> {
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), use_tuple);
    co_return ec == asio::error::eof;
  }(stream)));
}

TEST(ConnectionStreamTest, HandsOutBytesHandedBackBeforeReadingTheSocket) {
  corvelin::testing::TaskRunner runner;
  for (const bool client_sent_nothing : {false, true}) {
    SCOPED_TRACE(client_sent_nothing);
    auto [stream, client] = stream_pair(runner.executor());
    if (!client_sent_nothing) {
      ASSERT_TRUE(client.send("abc"));
    }
    client.finish();
    auto reads = runner.run([](ConnectionStream served) -> Task<std::vector<std::string>> {
      EXPECT_TRUE(served.hand_back("xyz"));
      EXPECT_TRUE(served.hand_back("{"));  // in front of what was handed back before
      std::vector<std::string> out;
      char buf[16];
      // A read without room takes nothing and leaves the bytes pending.
      auto [ec0, n0] = co_await served.async_read_some(asio::buffer(buf, 0), use_tuple);
      out.push_back(fmt::format("{}:{}:{}", ec0.value(), n0, served.handed_back()));
      // A small buffer takes part of them; the rest come next, alone.
      auto [ec1, n1] = co_await served.async_read_some(asio::buffer(buf, 2), use_tuple);
      out.push_back(std::string(buf, n1));
      for (int i = 0; i < 2; ++i) {
        auto [ec, n] = co_await served.async_read_some(asio::buffer(buf), use_tuple);
        out.push_back(ec ? "end" : std::string(buf, n));
      }
      auto [wec, wn] = co_await asio::async_write(served, asio::buffer("out", 3), use_tuple);
      out.push_back(fmt::format("{}:{}", wec.value(), wn));
      co_return out;
    }(std::move(stream)));
    const std::vector<std::string> expected{"0:0:4", "{x", "yz", client_sent_nothing ? "end" : "abc", "0:3"};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(client.read_to_end(), "out");
  }
}

// A read says the socket had nothing more only when it read the socket itself
// and had room to spare; handed-back bytes say nothing of the socket.
TEST(ConnectionStreamTest, AReadTellsWhetherItEmptiedTheSocket) {
  corvelin::testing::TaskRunner runner;
  auto [stream, client] = stream_pair(runner.executor());
  ASSERT_TRUE(stream.hand_back("ab"));
  ASSERT_TRUE(client.send("cdefgh"));
  const auto reads = runner.run([](ConnectionStream& s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    char buf[8];
    for (const std::size_t room : {std::size_t{8}, std::size_t{3}, std::size_t{8}}) {
      const ReadSome read = co_await s.read_some(std::span<char>(buf, room));
      out.push_back(fmt::format("{}:{}", std::string_view(buf, read.bytes), read.emptied));
    }
    co_return out;
  }(stream));
  EXPECT_EQ(reads, (std::vector<std::string>{"ab:false", "cde:false", "fgh:true"}));
}

// Request after reply, with the peer answering each reply at once (as a
// busy loop would find it) or only later: however a read after a reply
// finds its bytes (at once after a yield, or by waiting), every byte comes
// in order, and so does the end.
TEST(ConnectionStreamTest, ReadsAfterRepliesGetEveryByteAndTheEnd) {
  corvelin::testing::TaskRunner runner;
  auto [stream, peer] = stream_pair(runner.executor());
  constexpr int kRounds = 40;
  std::thread client([&peer] {
    for (int i = 0; i < kRounds; ++i) {
      if (!peer.send(fmt::format("q{}\n", i))) return;
      // The reply, then (every third round) a pause before the next request.
      if (peer.read_line() != fmt::format("r{}\n", i)) return;
      if (i % 3 == 0) std::this_thread::sleep_for(2ms);
    }
    peer.finish();
  });
  const auto seen = runner.run([](ConnectionStream& s) -> Task<std::vector<std::string>> {
    LineReader reader(s);
    std::vector<std::string> lines;
    for (;;) {
      const auto outcome = co_await reader.read_line(64);
      if (outcome.status != LineReader::Status::Line) break;
      const std::string line(reader.line());
      lines.push_back(line);
      const std::string reply = "r" + line.substr(1) + "\n";
      if (co_await s.write_all(reply)) break;
    }
    co_return lines;
  }(stream));
  client.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(seen[i], fmt::format("q{}", i));
}

// A started line must keep coming (the stall deadline, restarted by each
// byte) and be whole within the message deadline from its first wait,
// however steadily its bytes trickle.
TEST(ConnectionStreamTest, AStartedMessageMeetsTheStallAndTheMessageDeadline) {
  struct Case {
    const char* name;
    int bytes;                       // sent one by one, then nothing
    std::chrono::milliseconds gap;   // between two bytes
    std::chrono::milliseconds at_least, under;
    const char* warning;
  };
  const Case cases[] = {
      {"bytes that stop", 3, 20ms, 300ms, 900ms, "Message from UDS stalled for 300 ms — closing connection"},
      {"bytes that trickle", 12, 100ms, 800ms, 1500ms,
       "Message from UDS not complete within 800 ms — closing connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    corvelin::testing::TaskRunner runner;
    auto [stream, peer] = stream_pair(runner.executor());
    stream.name_peer("UDS");
    stream.message_guard()->set_deadlines(300ms, 800ms);
    std::thread trickle([&peer, &c] {
      for (int i = 0; i < c.bytes && peer.send("x"); ++i) std::this_thread::sleep_for(c.gap);
    });
    const auto started = Clock::now();
    const auto outcome = runner.run([](ConnectionStream& s) -> Task<LineReader::Outcome> {
      LineReader reader(s);
      co_return co_await reader.read_line(1024);
    }(stream));
    const auto took = Clock::now() - started;
    trickle.join();
    EXPECT_EQ(outcome.status, LineReader::Status::Failed);
    EXPECT_EQ(outcome.error, asio::error::timed_out);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.under);
    EXPECT_EQ(log.messages("WARN", "corvelin::ipc::server"), std::vector<std::string>{c.warning});
  }
}

// Writes `bytes`, or gives up after `limit` with asio::error::in_progress,
// so that a write the deadlines fail to end fails the test instead of
// hanging it.
std::error_code write_within(corvelin::testing::TaskRunner& runner, ConnectionStream& stream, std::string_view bytes,
                             std::chrono::milliseconds limit) {
  return runner.run([](ConnectionStream& s, std::string_view b, std::chrono::milliseconds l) -> Task<std::error_code> {
    asio::steady_timer timer(co_await asio::this_coro::executor, l);
    auto raced = co_await (s.write_all(b) || timer.async_wait(use_tuple));
    if (raced.index() == 1) co_return asio::error::in_progress;
    co_return std::get<0>(raced);
  }(stream, bytes, limit));
}

// A reply write that gets no room for the stall deadline ends the write,
// and so does one whose waits for room add up to the message deadline,
// however steadily the peer reads; a peer that keeps up gets it all.
TEST(ConnectionStreamTest, AReplyWriteEndsAtTheStallOrWhenItsWaitsAddUpToTheDeadline) {
  const std::string reply(4 << 20, 'r');
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> read_every;  // none: the peer never reads
    std::chrono::milliseconds at_least, under;
    const char* warning;  // none: written whole
  };
  const Case cases[] = {
      {"a peer that never reads", std::nullopt, 500ms, 2500ms, "Reply to UDS stalled for 500 ms — closing connection"},
      // 64 KiB every 40 ms: each wait far within the stall deadline (room
      // for a loaded machine that runs the reader late), the whole reply
      // some 2.6 s of waiting.
      {"a peer that reads too slowly", 40ms, 1500ms, 4000ms,
       "Reply to UDS not complete within 1500 ms — closing connection"},
      {"a peer that keeps up", 0ms, 0ms, 5000ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    corvelin::testing::TaskRunner runner;
    auto [stream, peer] = stream_pair(runner.executor());
    stream.name_peer("UDS");
    stream.message_guard()->set_deadlines(500ms, 1500ms);
    std::size_t received = 0;
    std::thread reader([&] {
      if (!c.read_every) return;
      char buf[64 * 1024];
      while (received < reply.size()) {
        std::this_thread::sleep_for(*c.read_every);
        const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, MSG_WAITALL);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    });
    const auto started = Clock::now();
    const std::error_code ec = write_within(runner, stream, reply, 10s);
    const auto took = Clock::now() - started;
    stream.socket().close();  // a reader still waiting sees the end
    reader.join();
    const auto warnings = log.messages("WARN", "corvelin::ipc::server");
    if (c.warning) {
      EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(received, reply.size());
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.under);
  }
}

// The waits of a reply written in pieces add up until its last piece; the
// next reply's start from nothing.
TEST(ConnectionStreamTest, AReplysWaitsAddUpAcrossItsPiecesUntilItsLast) {
  using Part = ConnectionStream::ReplyPart;
  corvelin::testing::TaskRunner runner;
  auto [stream, peer] = stream_pair(runner.executor());
  MessageGuard& guard = *stream.message_guard();
  guard.set_deadlines(0ms, 10s);
  const std::string piece(1 << 20, 'p');
  std::thread reader([&] {
    char buf[64 * 1024];
    std::this_thread::sleep_for(150ms);  // the first piece waits on this
    while (::recv(peer.fd(), buf, sizeof buf, 0) > 0) {
    }
  });
  EXPECT_FALSE(runner.run(stream.write_all(piece, Part::More)));
  const auto after_more = guard.room_due(Clock::now());
  EXPECT_TRUE(after_more.whole);
  EXPECT_LT(after_more.at, Clock::now() + 10s - 100ms);  // the first piece's wait is counted
  EXPECT_FALSE(runner.run(stream.write_all(piece, Part::Last)));
  EXPECT_GE(guard.room_due(Clock::now()).at, Clock::now() + 10s - 5ms);  // the next reply's from nothing
  stream.socket().close();
  reader.join();
}

}  // namespace
}  // namespace corvelin::ipc
