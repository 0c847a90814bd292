// The one switch from a connection's first bytes to what serves it, over a
// socket pair with echoing JSON-RPC handlers: which protocol each signal
// reaches, with its log lines, and the context every protocol starts from.
#include "server/ipc/connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "server/ipc/protocol_selection.hpp"
#include "support/line_handlers.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::ipc::testing::echo_handlers;
using corvelin::ipc::testing::Echoed;
using corvelin::ipc::testing::handle_connection_with;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::stream_pair;
using corvelin::testing::LogCapture;

// The module under which connection selection logs, used to filter the captured lines.
constexpr std::string_view kTransport = "corvelin::ipc::transport";

class ConnectionTest : public ::testing::Test {
 protected:
  // With a provider, every provider call yields a transport error, so no row can succeed through
  // it; without one, the handshake signals fall back to JSON-RPC.
  static std::shared_ptr<const Services> services(bool provider) {
    auto services = std::make_shared<Services>();
    if (provider) {
      ZarnProvider zarn{"fam", integrations::TransportEndpoint::uds("/nonexistent/zarn-fam.sock")};
      services->zarn_provider = std::make_shared<const ZarnProvider>(std::move(zarn));
      services->provider_call = [](std::string, json::Json, MessageGuard*) -> Task<std::expected<json::Json, TransportError>> {
        co_return std::unexpected(TransportError::provider("unreachable"));
      };
    }
    return services;
  }

  // Sends `input` on a new connection from `peer`, ends the input and returns
  // all that came back before the connection closed.
  std::string exchange(std::string_view input, bool provider, Peer peer = unix_peer()) {
    // Each exchange uses a fresh in-memory socket pair and spawns the connection on the runner,
    // while this thread plays the client.
    auto [stream, client] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(),
              handle_connection_with(std::move(stream), std::move(peer), services(provider), echo_handlers(seen_)),
              "test");
    EXPECT_TRUE(client.send(input));
    // Ending the input gives the server end of file after the bytes, so read_to_end returns once
    // the connection closes.
    client.finish();
    return client.read_to_end();
  }

  // Captured at debug level so that the DEBUG lines for the probe and for an early end of file are
  // kept.
  LogCapture logs_{"corvelin::ipc=debug"};
  // Shared with the echo handlers across threads; its lines and contexts are touched only under
  // its mutex.
  std::shared_ptr<Echoed> seen_ = std::make_shared<Echoed>();
  corvelin::testing::TaskRunner runner_;
};

// After 0xEC, type 0x00 is the probe, 0x01 is JSON-RPC, and 0x02 or 0x03 fall back to JSON-RPC
// only without a provider; higher types and the 0xED and 0xEE tiers are refused. Without a signal,
// a deprecation warning names the first byte, and only the '{' rows come back echoed.
TEST_F(ConnectionTest, TheFirstBytesChooseWhatTheConnectionSpeaks) {
  // The provider is never reached: the handshake fails on the client's first frame.
  const std::string handshake_failed = "ZARN handshake failed UDS: handshake: read ClientHello: unexpected end of file";
  const std::string hello_unreadable =
      "ZARN handshake failed UDS: handshake: parse ClientHello: expected value at line 1 column 1";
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
       {"DEPRECATED: unsignalled connection (first byte 0x00)", hello_unreadable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs and echoed lines are cleared for each row so its warnings stand alone; contexts are
    // kept for the check after the loop.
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
  // At least one JSON-RPC row must have reached a handler, or the loop below would check nothing.
  ASSERT_FALSE(seen_->contexts.empty());
  for (const auto& context : seen_->contexts) {
    EXPECT_EQ(context.origin, ConnectionOrigin::Unix);
    EXPECT_FALSE(context.source.has_value());
    EXPECT_FALSE(context.token.has_value());
  }
}

// The real handle_connection, given services with no core, writes nothing back for a valid
// JSON-RPC line, with or without a provider.
TEST_F(ConnectionTest, TheServersHandlerAnswersNoLineWithoutACore) {
  for (const bool provider : {false, true}) {
    SCOPED_TRACE(provider);
    auto [stream, client] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(), handle_connection(std::move(stream), unix_peer(), services(provider)), "test");
    EXPECT_TRUE(client.send(std::string("\xEC\x01", 2) +
                            "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1}\n"));
    client.finish();
    EXPECT_EQ(client.read_to_end(), "");
  }
}

TEST_F(ConnectionTest, TheProbeIsAnsweredWithItsThirtyNineBytesAndLogged) {
  // The reply is kProbeReply verbatim, and that constant is exactly 39 bytes.
  EXPECT_EQ(exchange(std::string("\xEC\x00", 2), false), "{\"vantyl\":\"corvelin\",\"status\":\"alive\"}\n");
  EXPECT_EQ(kProbeReply.size(), 39u);
  EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"Quenwire probe from UDS"});
}

TEST_F(ConnectionTest, ASignalThatNeverArrivesClosesTheConnectionQuietly) {
  // An empty input and a lone 0xEC both end before the type byte: nothing is written, and the
  // failure is logged only at DEBUG.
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
  EXPECT_EQ(exchange(std::string("\xEC\x00", 2), false, remote), kProbeReply);
  EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"Quenwire probe from TCP 192.0.2.7:40522"});
  EXPECT_EQ(exchange("\xEC\x01x\n", false, remote), "x!\n");
  // A TCP peer recorded with no address gets "unknown" as the context's source.
  EXPECT_EQ(exchange("\xEC\x01y\n", false, tcp_peer(std::nullopt)), "y!\n");
  std::lock_guard lock(seen_->mutex);
  // Only the two JSON-RPC exchanges record contexts; the probe is answered without reaching a
  // handler.
  ASSERT_EQ(seen_->contexts.size(), 2u);
  EXPECT_EQ(seen_->contexts[0].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[0].source, "192.0.2.7:40522");
  EXPECT_EQ(seen_->contexts[1].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[1].source, "unknown");
}

// The mode is the server's, read at start: what the environment says later,
// when a connection is accepted, changes nothing.
TEST_F(ConnectionTest, TheAuthModeIsTheServersNotTheEnvironments) {
  // The variable is set before either connection and changed between them; neither value shows in
  // the contexts.
  corvelin::testing::ScopedEnv mode("CORVELIN_AUTH_MODE");
  mode.set("strict");
  const Peer remote = tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40522));
  // The default services give Permissive, so even with the variable saying strict the context
  // records Permissive.
  EXPECT_EQ(exchange(std::string("\xEC\x01", 2) + "a\n", false, remote), "a!\n");
  auto enforced = std::make_shared<Services>(*services(false));
  // The second connection records the mode set in its services, though the variable now says
  // permissive.
  enforced->settings.auth_mode = AuthMode::Enforced;
  mode.set("permissive");
  auto [stream, peer] = stream_pair(runner_.executor());
  rt::spawn(runner_.executor(), handle_connection_with(std::move(stream), remote, enforced, echo_handlers(seen_)),
            "test");
  ASSERT_TRUE(peer.send(std::string("\xEC\x01", 2) + "b\n"));
  // The reply arrives without ending the input, so read_line is enough here.
  ASSERT_EQ(peer.read_line(), "b!\n");

  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->contexts.size(), 2u);
  EXPECT_EQ(seen_->contexts[0].mode, AuthMode::Permissive);
  EXPECT_EQ(seen_->contexts[1].mode, AuthMode::Enforced);
}

}  // namespace
}  // namespace corvelin::ipc
