#include "server/ipc/connections.hpp"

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

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "core/observability/audit_log.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "support/frame_bytes.hpp"
#include "support/socket_peer.hpp"
#include "support/started_core.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::ipc::testing::frame;
using corvelin::ipc::testing::read_frame_from;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::stream_pair;
using corvelin::testing::LogCapture;

constexpr std::string_view kTransport = "corvelin::ipc::transport";

struct Echo {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<ConnectionContext> contexts;
};

Task<LineOutcome> echo(std::shared_ptr<Echo> seen, std::string line, ConnectionContext context, ReplySink& sink) {
  std::lock_guard lock(seen->mutex);
  seen->lines.push_back(line);
  seen->contexts.push_back(std::move(context));
  sink.text() += line + "!";
  co_return LineOutcome{};
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<const ConnectionServices> services(bool provider) {
    auto services = std::make_shared<ConnectionServices>();
    services->jsonrpc.single = [seen = seen_](std::string_view line, const ConnectionContext& context, ReplySink& sink,
                                             ConnectionFraming) {
      return echo(seen, std::string(line), context, sink);
    };
    services->jsonrpc.batch = services->jsonrpc.single;
    if (provider) {
      ZarnProvider zarn{"fam", integrations::TransportEndpoint::uds("/nonexistent/zarn-fam.sock")};
      services->zarn_provider = std::make_shared<const ZarnProvider>(std::move(zarn));
      services->provider_call = [](std::string, json::Json) -> Task<std::expected<json::Json, TransportError>> {
        co_return std::unexpected(TransportError::provider("unreachable"));
      };
    }
    return services;
  }

  // Sends `input` on a new connection from `peer`, ends the input and returns
  // all that came back before the connection closed.
  std::string exchange(std::string_view input, bool provider, Peer peer = unix_peer()) {
    auto [stream, client] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(), handle_connection(std::move(stream), std::move(peer), services(provider)), "test");
    EXPECT_TRUE(client.send(input));
    client.finish();
    return client.read_to_end();
  }

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<Echo> seen_ = std::make_shared<Echo>();
  corvelin::testing::TaskRunner runner_;
};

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
  ASSERT_FALSE(seen_->contexts.empty());
  for (const auto& context : seen_->contexts) {
    EXPECT_EQ(context.origin, ConnectionOrigin::Unix);
    EXPECT_FALSE(context.source.has_value());
    EXPECT_FALSE(context.token.has_value());
  }
}

TEST_F(ConnectionTest, TheProbeIsAnsweredWithItsThirtyNineBytesAndLogged) {
  EXPECT_EQ(exchange(std::string("\xEC\x00", 2), false), "{\"vantyl\":\"corvelin\",\"status\":\"alive\"}\n");
  EXPECT_EQ(kProbeReply.size(), 39u);
  EXPECT_EQ(logs_.messages("DEBUG", kTransport), std::vector<std::string>{"Quenwire probe from UDS"});
}

TEST_F(ConnectionTest, ASignalThatNeverArrivesClosesTheConnectionQuietly) {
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
  EXPECT_EQ(exchange("\xEC\x01y\n", false, tcp_peer(std::nullopt)), "y!\n");
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->contexts.size(), 2u);
  EXPECT_EQ(seen_->contexts[0].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[0].source, "192.0.2.7:40522");
  EXPECT_EQ(seen_->contexts[1].origin, ConnectionOrigin::Remote);
  EXPECT_EQ(seen_->contexts[1].source, "unknown");
}

// A provider that creates session "tok", accepts any answer but "wrong", and
// records the methods it was called with.
struct FakeProvider {
  std::mutex mutex;
  std::vector<std::string> methods;

  zarn::ProviderCall call() {
    return [this](std::string method, json::Json params) -> Task<std::expected<json::Json, TransportError>> {
      {
        std::lock_guard lock(mutex);
        methods.push_back(method);
      }
      if (method == "zarn.server.create_session") {
        co_return *json::parse_strict(R"({"session_token":"tok","server_ephemeral_pub":"spub","challenge":"ch"})");
      }
      if (method == "zarn.server.verify") {
        if (params["response"] == "wrong") co_return *json::parse_strict(R"({"verified":false,"error":"bad proof"})");
        co_return *json::parse_strict(R"({"verified":true,"session_id":"sess-1","cipher":"chacha20-poly1305"})");
      }
      co_return json::Json::object();
    };
  }
};

class SecureSessionConnectionTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    auto started = corvelin::ipc::testing::started_core(runner_, core::Config{}, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    core_ = std::move(*started);
    seed_.set("0123456789abcdef");
  }

  std::shared_ptr<const ConnectionServices> secure_services() {
    auto shared = std::make_shared<ConnectionServices>(*services(true));
    shared->provider_call = provider_.call();
    shared->sessions = sessions_;
    shared->core = core_;
    return shared;
  }

  SocketPeer connect(Peer peer = unix_peer()) {
    auto [stream, client] = stream_pair(runner_.executor());
    rt::spawn(runner_.executor(), handle_connection(std::move(stream), std::move(peer), secure_services()), "test");
    return std::move(client);
  }

  // The client's side of the handshake up to its end; `then` goes out in the
  // same write as the challenge response.
  std::optional<std::string> handshake(SocketPeer& client, std::string_view signal, std::string_view answer,
                                       std::string_view then) {
    EXPECT_TRUE(client.send(std::string(signal) + frame(R"({"client_ephemeral_pub":"cpub"})")));
    EXPECT_EQ(read_frame_from(client), R"({"challenge":"ch","server_ephemeral_pub":"spub","session_token":"tok"})");
    const std::string response = std::string(R"({"response":")") + std::string(answer) + "\"}";
    EXPECT_TRUE(client.send(frame(response) + std::string(then)));
    return read_frame_from(client);
  }

  std::vector<std::vector<std::uint8_t>> observed_paths() {
    auto reader = core_->try_read();
    auto paths = (*reader)->detector().observed_paths().lock();
    return **paths;
  }

  std::optional<zarn::SessionEntry> session(const std::string& id) {
    return runner_.run(zarn::lookup_session(*sessions_, id));
  }

  corvelin::testing::TempDir dir_;
  corvelin::testing::ScopedEnv seed_{"FAMILY_SEED"};
  corvelin::testing::ScopedEnv deadline_{"CORVELIN_HANDSHAKE_DEADLINE"};
  SharedCore core_;
  FakeProvider provider_;
  std::shared_ptr<zarn::SessionRegistry> sessions_ = zarn::make_session_registry();
};

TEST_F(SecureSessionConnectionTest, AHandshakeRegistersTheSessionAndJsonRpcGoesOnOnTheSameStream) {
  for (const bool signalled : {true, false}) {
    SCOPED_TRACE(signalled);
    if (const auto left = session("sess-1")) {
      runner_.run(zarn::evict_connection_session(*sessions_, "sess-1", left->registration));
    }
    {
      std::lock_guard lock(seen_->mutex);
      seen_->contexts.clear();
    }
    // Unsignalled: the frame's first length byte chooses the handshake.
    SocketPeer client = connect();
    EXPECT_EQ(handshake(client, signalled ? std::string_view("\xEC\x02", 2) : "", "ok", "x\n"),
              R"({"cipher":"chacha20-poly1305","session_id":"sess-1","status":"complete"})");
    EXPECT_EQ(client.read_line(), "x!\n");
    // Registered with the key derived from FAMILY_SEED, before the first request.
    const auto entry = session("sess-1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->handshake_key, zarn::handshake_key_from_seed("0123456789abcdef").value());
    std::lock_guard lock(seen_->mutex);
    ASSERT_EQ(seen_->contexts.size(), 1u);
    EXPECT_EQ(seen_->contexts[0].token, "zarn:sess-1");
    EXPECT_EQ(seen_->contexts[0].session_id, "sess-1");
    EXPECT_EQ(seen_->contexts[0].origin, ConnectionOrigin::Unix);
  }
  // Only the signalled handshake tells the detector how the client came.
  EXPECT_EQ(observed_paths(), (std::vector<std::vector<std::uint8_t>>{{0}}));
  EXPECT_EQ(logs_.messages("DEBUG", kTransport),
            (std::vector<std::string>{"ZARN authenticated UDS: session=sess-1", "ZARN authenticated UDS: session=sess-1"}));
}

TEST_F(SecureSessionConnectionTest, ARemotePeerKeepsItsSourceAndRecordsItsLayerPath) {
  const Peer remote = tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40522));
  SocketPeer client = connect(remote);
  ASSERT_TRUE(handshake(client, std::string_view("\xEC\x03", 2), "ok", "y\n").has_value());
  EXPECT_EQ(client.read_line(), "y!\n");
  EXPECT_EQ(observed_paths(), (std::vector<std::vector<std::uint8_t>>{{2, 3}}));
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->contexts.at(0).source, "192.0.2.7:40522");
  EXPECT_EQ(seen_->contexts.at(0).token, "zarn:sess-1");
}

TEST_F(SecureSessionConnectionTest, ARefusedOrLateHandshakeClosesTheConnectionWithNothingRegistered) {
  SocketPeer refused = connect();
  EXPECT_EQ(handshake(refused, std::string_view("\xEC\x02", 2), "wrong", "x\n"),
            R"({"error":"handshake_failed","reason":"bad proof"})");
  EXPECT_EQ(refused.read_to_end(), "");
  EXPECT_TRUE(refused.closed());

  deadline_.set("0");
  SocketPeer silent = connect();
  ASSERT_TRUE(silent.send(std::string("\xEC\x02", 2)));
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_TRUE(silent.closed());

  EXPECT_EQ(logs_.messages("WARN", kTransport),
            (std::vector<std::string>{"ZARN handshake failed UDS: handshake: verify failed: bad proof",
                                      "ZARN handshake failed UDS: handshake: timed out after 0s"}));
  EXPECT_FALSE(session("sess-1").has_value());
  EXPECT_TRUE(observed_paths().empty());
  std::lock_guard lock(seen_->mutex);
  EXPECT_TRUE(seen_->contexts.empty());
}

TEST_F(SecureSessionConnectionTest, AQuarantinedSourceIsRefusedBeforeTheProviderIsAsked) {
  deadline_.set("2");  // a handshake that is let through would hang the client only this long
  (*core_->try_write())->defense().quarantine_manual("192.0.2.7", "test", "t-1");
  auto log = (*core_->try_read())->audit_log();
  const std::uint64_t before = runner_.run(log->latest_audit_seq());

  const Peer remote = tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40522));
  for (const std::string_view signal : {std::string_view("\xEC\x02", 2), std::string_view()}) {
    SocketPeer client = connect(remote);
    ASSERT_TRUE(client.send(std::string(signal) + frame(R"({"client_ephemeral_pub":"cpub"})")));
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(client.closed());
  }
  {
    std::lock_guard lock(provider_.mutex);
    EXPECT_TRUE(provider_.methods.empty());
  }
  EXPECT_FALSE(session("sess-1").has_value());
  // Audited as a quarantined source's refused request is.
  const auto entries = runner_.run(log->query_audit_events(before, 100));
  std::vector<std::string> audited;
  for (const auto& e : entries) audited.push_back(json::to_compact(core::audit_event_to_json(e.event)));
  const std::string refusal = R"({"GateRejection":{"method":"zarn.handshake","origin":"quarantined:192.0.2.7:40522"}})";
  EXPECT_EQ(audited, (std::vector<std::string>{refusal, refusal}));

  // Another source still completes its handshake.
  SocketPeer other = connect(tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.8"), 40522)));
  EXPECT_EQ(handshake(other, std::string_view("\xEC\x02", 2), "ok", "x\n"),
            R"({"cipher":"chacha20-poly1305","session_id":"sess-1","status":"complete"})");
}

TEST(HandshakeDeadline, ReadsWholeSecondsWithThirtyForAnythingElse) {
  corvelin::testing::ScopedEnv deadline("CORVELIN_HANDSHAKE_DEADLINE");
  EXPECT_EQ(handshake_deadline_secs(), 30u);
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+5", 5}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"-5", 30}, {" 5", 30},
      {"5s", 30}, {"", 30},  {"18446744073709551616", 30},
  };
  for (const auto& [text, secs] : cases) {
    deadline.set(text);
    EXPECT_EQ(handshake_deadline_secs(), secs) << text;
  }
}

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

}  // namespace
}  // namespace corvelin::ipc
