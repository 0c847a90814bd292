/*
 * Tests handle_connection, which reads a connection's first bytes to decide whether to answer a
 * probe, serve JSON-RPC lines, attempt a secure handshake or reject the connection. The fixture
 * sends both single and batch JSON-RPC lines to an echo handler that records each line and context
 * and answers with the line plus "!". It runs each connection on a task runner over a local stream
 * pair and returns everything the client read before the close. A debug-level log capture lets
 * tests compare exact warning and debug messages under the transport target. The last test covers
 * ConnectionStream serving handed-back bytes before reading the socket.
 */
#include "server/ipc/transport/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "server/socket_peer.hpp"
#include "server/stream_pair.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::stream_pair;
using corvelin::testing::LogCapture;

// The log target that every expected warning and debug message is filtered by.
constexpr std::string_view kTransport = "corvelin::ipc::transport";

// Shared between the handler, which runs on the runner's executor, and the test thread that reads
// it afterwards, hence the mutex.
struct Echo {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<ConnectionContext> contexts;
};

// Appends only the line and "!". The newline in replies such as "x!\n" is not added here, so the
// line arrives without its own newline.
Task<bool> echo(std::shared_ptr<Echo> seen, std::string line, ConnectionContext context, ReplySink& sink) {
  std::lock_guard lock(seen->mutex);
  seen->lines.push_back(line);
  seen->contexts.push_back(std::move(context));
  sink.text() += line + "!";
  co_return true;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // With `provider` set, the connection gets a provider whose socket path does not exist, so a
  // handshake is attempted and fails. Without it, handshake signals are served as plain JSON-RPC,
  // as the case table expects.
  std::shared_ptr<const ConnectionServices> services(bool provider) {
    auto services = std::make_shared<ConnectionServices>();
    services->jsonrpc.single = [seen = seen_](std::string_view line, const ConnectionContext& context,
                                             ReplySink& sink) { return echo(seen, std::string(line), context, sink); };
    // The batch handler is the same echo, so which handler the connection picks does not change
    // the reply.
    services->jsonrpc.batch = services->jsonrpc.single;
    if (provider) {
      ZarnProvider zarn{"fam", integrations::TransportEndpoint::uds("/nonexistent/zarn-fam.sock")};
      services->zarn_provider = std::make_shared<const ZarnProvider>(std::move(zarn));
    }
    return services;
  }

  // Sends `input` on a new connection from `peer`, ends the input and returns
  // all that came back before the connection closed.
  std::string exchange(std::string_view input, bool provider, Peer peer = unix_peer()) {
    auto [stream, client] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(), handle_connection(std::move(stream), std::move(peer), services(provider)), "test");
    EXPECT_TRUE(client.send(input));
    // Ending the client's input lets the connection see end of input and close, which is what lets
    // read_to_end return.
    client.finish();
    return client.read_to_end();
  }

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<Echo> seen_ = std::make_shared<Echo>();
  corvelin::testing::TaskRunner runner_;
};

TEST_F(ConnectionTest, TheFirstBytesChooseWhatTheConnectionSpeaks) {
  const std::string handshake_failed =
      "ZARN handshake failed UDS: handshake: secure sessions are not available in this build";
  const struct {
    std::string name;
    std::string input;
    bool provider;
    std::string written;
    std::vector<std::string> warnings;
  } cases[] = {
      {"probe", std::string("\xEC\x00", 2) + "more\n", false, std::string(kProbeReply), {}},
      {"signalled JSON-RPC", std::string("\xEC\x01", 2) + "x\n", false, "x!\n", {}},
      {"handshake signal without a provider", "\xEC\x02x\n", false, "x!\n", {}},
      {"second handshake signal without a provider", "\xEC\x03x\n", false, "x!\n", {}},
      {"handshake signal with a provider", "\xEC\x02x\n", true, "", {handshake_failed}},
      {"unknown type", "\xEC\x04x\n", false, "", {"Unknown Quenwire protocol type 0x04"}},
      {"highest type", "\xEC\xFFx\n", false, "", {"Unknown Quenwire protocol type 0xff"}},
      {"mito tier", "\xEDx\n", false, "", {"Quenwire tier mito (0xED) not yet implemented — rejecting"}},
      {"nuclear tier", "\xEEx\n", true, "", {"Quenwire tier nuclear (0xEE) not yet implemented — rejecting"}},
      {"unsignalled object",
       "{\"a\":1}\n",
       false,
       "{\"a\":1}!\n",
       {"DEPRECATED: unsignalled connection (first byte 0x7b)"}},
      {"unsignalled object with a provider",
       "{}\n",
       true,
       "{}!\n",
       {"DEPRECATED: unsignalled connection (first byte 0x7b)"}},
      {"unsignalled batch", "[1]\n", false, "", {"DEPRECATED: unsignalled connection (first byte 0x5b)"}},
      {"unsignalled blank", " {}\n", false, "", {"DEPRECATED: unsignalled connection (first byte 0x20)"}},
      {"unsignalled frame with a provider",
       std::string("\0\0\0\5hello", 9),
       true,
       "",
       {"DEPRECATED: unsignalled connection (first byte 0x00)", handshake_failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs and lines are reset for each case, but contexts accumulate, so the check after the loop
    // covers every case that reached the handler.
    logs_.clear();
    {
      std::lock_guard lock(seen_->mutex);
      seen_->lines.clear();
    }
    EXPECT_EQ(exchange(c.input, c.provider), c.written);
    EXPECT_EQ(logs_.messages("WARN", kTransport), c.warnings);
  }
  // JSON-RPC connections on a Unix socket carry no source and no token.
  std::lock_guard lock(seen_->mutex);
  // Guards against the loop below passing with nothing to check.
  ASSERT_FALSE(seen_->contexts.empty());
  for (const auto& context : seen_->contexts) {
    EXPECT_EQ(context.origin, ConnectionOrigin::Unix);
    EXPECT_FALSE(context.source.has_value());
    EXPECT_FALSE(context.token.has_value());
  }
}

TEST_F(ConnectionTest, TheProbeIsAnsweredWithItsThirtyNineBytesAndLogged) {
  EXPECT_EQ(exchange(std::string("\xEC\x00", 2), false), "{\"vantyl\":\"corvelin\",\"status\":\"alive\"}\n");
  // Pins both the exact probe reply and its length of 39 bytes.
  EXPECT_EQ(kProbeReply.size(), 39u);
  EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"Quenwire probe from UDS"});
}

TEST_F(ConnectionTest, ASignalThatNeverArrivesClosesTheConnectionQuietly) {
  // Two inputs cover the early end: no bytes at all, and one signal byte with no second byte. Each
  // is logged at debug level only, never as a warning, and nothing is written back.
  for (const std::string& input : {std::string(), std::string("\xEC")}) {
    SCOPED_TRACE(input.size());
    logs_.clear();
    EXPECT_EQ(exchange(input, true), "");
    EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"UDS: failed to read signal: early eof"});
    EXPECT_TRUE(logs_.messages("WARN", kTransport).empty());
  }
}

TEST_F(ConnectionTest, TheLogAndTheDispatcherSeeThePeerRecordedAtAccept) {
  // The stream's socket is a Unix socket pair: asking it for a TCP peer
  // address now would find none, as for a TCP peer that reset after the
  // accept. The record taken at accept is what counts, for the log label and
  // for the context alike.
  const Peer remote = tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40522));
  // The socket is a Unix pair, yet the TCP peer passed in is what appears in the log label.
  EXPECT_EQ(exchange(std::string("\xEC\x00", 2), false, remote), kProbeReply);
  EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"Quenwire probe from TCP 192.0.2.7:40522"});
  EXPECT_EQ(exchange("\xEC\x01x\n", false, remote), "x!\n");
  EXPECT_EQ(exchange("\xEC\x01y\n", false, tcp_peer(std::nullopt)), "y!\n");
  std::lock_guard lock(seen_->mutex);
  // Only two contexts are recorded because the probe never reaches the handler. A TCP peer
  // recorded without an address gives the source "unknown".
  ASSERT_EQ(seen_->contexts.size(), 2u);
  EXPECT_EQ(seen_->contexts[0].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[0].source, "192.0.2.7:40522");
  EXPECT_EQ(seen_->contexts[1].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[1].source, "unknown");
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
    auto reads = runner.run([](ConnectionStream stream) -> Task<std::vector<std::string>> {
      // Each hand_back goes in front of earlier ones, so the pending bytes read as "{xyz".
      stream.hand_back("xyz");
      stream.hand_back("{");  // in front of what was handed back before
      std::vector<std::string> out;
      char buf[16];
      // A read without room takes nothing and leaves the bytes pending.
      auto [ec0, n0] = co_await stream.async_read_some(asio::buffer(buf, 0), use_tuple);
      // A zero-size read returns error 0 and 0 bytes, and handed_back() still reports all 4
      // pending bytes.
      out.push_back(fmt::format("{}:{}:{}", ec0.value(), n0, stream.handed_back()));
      // A small buffer takes part of them; the rest come next, alone.
      auto [ec1, n1] = co_await stream.async_read_some(asio::buffer(buf, 2), use_tuple);
      out.push_back(std::string(buf, n1));
      for (int i = 0; i < 2; ++i) {
        // The first pass returns only the remaining handed-back "yz", never mixed with socket
        // bytes. The second reads the socket: "abc", or end of stream when the client sent
        // nothing.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        out.push_back(ec ? "end" : std::string(buf, n));
      }
      // Writes bypass the handed-back bytes and go straight to the socket, so the client reads
      // "out".
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer("out", 3), use_tuple);
      out.push_back(fmt::format("{}:{}", wec.value(), wn));
      co_return out;
    }(std::move(stream)));
    const std::vector<std::string> expected{"0:0:4", "{x", "yz", client_sent_nothing ? "end" : "abc", "0:3"};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(client.read_to_end(), "out");
  }
}

}  // namespace
}  // namespace corvelin::ipc
