#include "server/ipc/transport/connection_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::stream_pair;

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

}  // namespace
}  // namespace corvelin::ipc
