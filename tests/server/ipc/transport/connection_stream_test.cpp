#include "server/ipc/transport/connection_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/line_reader.hpp"
#include "support/log_capture.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::stream_pair;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionStreamTest, ReadsWhatIsReadyWithoutWaiting) {
  corvelin::testing::TaskRunner runner;
  auto [stream, client] = stream_pair(runner.executor());
  char buf[8];
  auto ready = [&](std::size_t room) { return std::string(buf, stream.read_ready(std::span<char>(buf, room))); };
  EXPECT_EQ(ready(8), "");  // nothing sent yet: no wait, nothing read
  stream.hand_back("ab");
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
      served.hand_back("xyz");
      served.hand_back("{");  // in front of what was handed back before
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
  stream.hand_back("ab");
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
      std::string line;
      co_return co_await reader.read_line(line, 1024);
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

// A reply write that makes no progress for the stall deadline ends the
// write; one the peer reads, however slowly, goes on past it.
TEST(ConnectionStreamTest, AReplyWriteEndsOnlyWhenItMakesNoProgress) {
  const std::string reply(2 << 20, 'r');
  for (const bool peer_reads : {false, true}) {
    SCOPED_TRACE(peer_reads);
    corvelin::testing::LogCapture log("corvelin::ipc=warn");
    corvelin::testing::TaskRunner runner;
    auto [stream, peer] = stream_pair(runner.executor());
    stream.name_peer("UDS");
    stream.message_guard()->set_deadlines(200ms, 0ms);
    std::size_t received = 0;
    std::thread reader([&] {
      if (!peer_reads) return;
      // 64 KiB every 40 ms: the whole reply takes well past the deadline.
      char buf[64 * 1024];
      while (received < reply.size()) {
        std::this_thread::sleep_for(40ms);
        const ssize_t n = ::recv(peer.fd(), buf, sizeof buf, MSG_WAITALL);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    });
    const auto started = Clock::now();
    const std::error_code ec = runner.run(stream.write_all(reply));
    const auto took = Clock::now() - started;
    reader.join();
    const auto warnings = log.messages("WARN", "corvelin::ipc::server");
    if (peer_reads) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(received, reply.size());
      EXPECT_GT(took, 400ms);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(ec, asio::error::timed_out);
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 1500ms);
      EXPECT_EQ(warnings, std::vector<std::string>{"Reply to UDS stalled for 200 ms — closing connection"});
    }
  }
}

}  // namespace
}  // namespace corvelin::ipc
