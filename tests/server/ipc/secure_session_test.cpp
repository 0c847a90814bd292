// The secure session's step on a connection, through the connection's
// switch and a fake provider: the handshake within its deadline, the session
// registered and the token given before JSON-RPC goes on on the same stream,
// and the refusals that end the connection.
#include "server/ipc/secure_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "core/observability/audit_log.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "support/budget_charge_access.hpp"
#include "support/eventually.hpp"
#include "support/frame_bytes.hpp"
#include "support/line_handlers.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/socket_peer.hpp"
#include "support/started_core.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::echo_handlers;
using corvelin::ipc::testing::handle_connection_with;
using corvelin::ipc::testing::Echoed;
using corvelin::ipc::testing::frame;
using corvelin::ipc::testing::read_frame_from;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::stream_pair;
using corvelin::testing::LogCapture;

constexpr std::string_view kSecureSessionTarget = "corvelin::ipc::transport";

// A provider that creates session "tok", accepts any answer but "wrong", and
// records the methods it was called with.
struct FakeProvider {
  std::mutex mutex;
  std::vector<std::string> methods;

  zarn::ProviderCall call() {
    return [this](std::string method, json::Json params, MessageGuard*) -> Task<std::expected<json::Json, TransportError>> {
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

class SecureSessionConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = corvelin::ipc::testing::started_core(runner_, core::Config{}, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    core_ = std::move(*started);
    seed_.set("0123456789abcdef");
  }

  std::shared_ptr<const Services> secure_services() {
    auto services = std::make_shared<Services>();
    ZarnProvider zarn{"fam", integrations::TransportEndpoint::uds("/nonexistent/zarn-fam.sock")};
    services->zarn_provider = std::make_shared<const ZarnProvider>(std::move(zarn));
    services->provider_call = provider_.call();
    services->sessions = sessions_;
    services->core = core_;
    services->settings.handshake_deadline_secs = deadline_secs_;
    return services;
  }

  // `budget`: the connection's message budget in place of the process's.
  SocketPeer connect(Peer peer = unix_peer(), MessageBudget* budget = nullptr) {
    auto [stream, client] = stream_pair(runner_.executor());
    if (budget) MessageGuardAccess::count_against(*stream.message_guard(), *budget);
    rt::spawn(runner_.executor(),
              handle_connection_with(std::move(stream), std::move(peer), secure_services(), echo_handlers(seen_)),
              "test");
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

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<Echoed> seen_ = std::make_shared<Echoed>();
  corvelin::testing::TaskRunner runner_;
  corvelin::testing::TempDir dir_;
  corvelin::testing::ScopedEnv seed_{"FAMILY_SEED"};
  std::uint64_t deadline_secs_ = 30;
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
  EXPECT_EQ(
      logs_.messages("DEBUG", kSecureSessionTarget),
      (std::vector<std::string>{"ZARN authenticated UDS: session=sess-1", "ZARN authenticated UDS: session=sess-1"}));
}

// A client that has read "complete" may use its session at once, on this
// connection or another: while the registry cannot take the session,
// "complete" is not written. A handshake whose deadline passes while it
// waits to register leaves nothing registered.
TEST_F(SecureSessionConnectionTest, TheSessionIsRegisteredBeforeCompleteIsWritten) {
  const std::string hello = std::string("\xEC\x02", 2) + frame(R"({"client_ephemeral_pub":"cpub"})");
  const std::string server_hello = R"({"challenge":"ch","server_ephemeral_pub":"spub","session_token":"tok"})";
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late);
    deadline_secs_ = late ? 1 : 30;
    auto held = sessions_->try_read();
    ASSERT_TRUE(held.has_value());
    SocketPeer client = connect();
    ASSERT_TRUE(client.send(hello));
    ASSERT_EQ(read_frame_from(client), server_hello);
    ASSERT_TRUE(client.send(frame(R"({"response":"ok"})")));
    if (late) {
      EXPECT_EQ(client.read_to_end(), "");
      EXPECT_TRUE(client.closed());
      held.reset();
      EXPECT_FALSE(session("sess-1").has_value());
      continue;
    }
    pollfd ready{client.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 300), 0) << "complete was written before the session was registered";
    held.reset();
    EXPECT_EQ(read_frame_from(client), R"({"cipher":"chacha20-poly1305","session_id":"sess-1","status":"complete"})");
    const auto entry = sessions_->try_read();
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE((*entry)->contains("sess-1"));
  }
  EXPECT_EQ(logs_.messages("WARN", kSecureSessionTarget),
            std::vector<std::string>{"ZARN handshake failed UDS: handshake: timed out after 1s"});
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

  deadline_secs_ = 1;
  SocketPeer silent = connect();
  ASSERT_TRUE(silent.send(std::string("\xEC\x02", 2)));
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_TRUE(silent.closed());

  EXPECT_EQ(logs_.messages("WARN", kSecureSessionTarget),
            (std::vector<std::string>{"ZARN handshake failed UDS: handshake: verify failed: bad proof",
                                      "ZARN handshake failed UDS: handshake: timed out after 1s"}));
  EXPECT_FALSE(session("sess-1").has_value());
  EXPECT_TRUE(observed_paths().empty());
  std::lock_guard lock(seen_->mutex);
  EXPECT_TRUE(seen_->contexts.empty());
}

// A deadline of 0 has passed when the handshake starts: one that has to
// wait (here for the client's answer to the challenge) times out, closes the
// connection and registers nothing, however soon the client would answer.
TEST_F(SecureSessionConnectionTest, AHandshakeDeadlineOfZeroTimesOutEveryHandshakeThatWaits) {
  deadline_secs_ = 0;
  SocketPeer client = connect();
  ASSERT_TRUE(client.send(std::string("\xEC\x02", 2) + frame(R"({"client_ephemeral_pub":"cpub"})")));
  const std::string read = client.read_to_end();
  EXPECT_EQ(read.find("complete"), std::string::npos) << read;
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(logs_.messages("WARN", kSecureSessionTarget),
            std::vector<std::string>{"ZARN handshake failed UDS: handshake: timed out after 0s"});
  EXPECT_FALSE(session("sess-1").has_value());
  std::lock_guard lock(seen_->mutex);
  EXPECT_TRUE(seen_->contexts.empty());
}

// A handshake message counts against the budget as it is copied and read:
// one whose values would pass it fails the handshake before the provider is
// asked, and the connection closes.
TEST_F(SecureSessionConnectionTest, AHandshakeMessagePastTheBudgetFailsTheHandshake) {
  MessageBudget budget(1 << 20);
  SocketPeer client = connect(unix_peer(), &budget);
  std::string hello = R"({"client_ephemeral_pub":"cpub","pad":[{})";
  for (int i = 0; i < 100000; ++i) hello += ",{}";
  hello += "]}";
  ASSERT_TRUE(client.send(std::string("\xEC\x02", 2) + frame(hello)));
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(logs_.messages("WARN", kSecureSessionTarget),
            std::vector<std::string>{
                "ZARN handshake failed UDS: handshake: parse ClientHello: message budget exceeded"});
  EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::server"),
            std::vector<std::string>{
                "Message from connection would pass the message budget of 1048576 bytes — closing connection"});
  {
    std::lock_guard lock(provider_.mutex);
    EXPECT_TRUE(provider_.methods.empty());
  }
  EXPECT_TRUE(corvelin::testing::eventually([&] { return budget.held() == 0; }));
}

// A handshake frame is copied out of the read-ahead buffer before it is
// read, and the copy counts too: a 300 KiB ClientHello needs its frame's
// room, then its copy beside the room and beside its parse. At 512 KiB the
// copy does not fit (the frame's room and the parse alone would); at 768 KiB
// the provider is asked.
TEST_F(SecureSessionConnectionTest, AHandshakeFramesCopyCountsAgainstTheBudget) {
  const std::string hello = R"({"client_ephemeral_pub":")" + std::string(300 * 1024, 'k') + "\"}";
  for (const std::size_t kib : {512, 768}) {
    SCOPED_TRACE(kib);
    MessageBudget budget(kib * 1024);
    SocketPeer client = connect(unix_peer(), &budget);
    (void)client.send(std::string("\xEC\x02", 2) + frame(hello));
    if (kib == 512) {
      EXPECT_EQ(client.read_to_end(), "");
      const auto failed = logs_.messages("WARN", kSecureSessionTarget);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(failed[0].starts_with("ZARN handshake failed UDS: handshake: read ClientHello: ")) << failed[0];
    } else {
      EXPECT_TRUE(read_frame_from(client).has_value());
      client.close();
    }
    {
      std::lock_guard lock(provider_.mutex);
      EXPECT_EQ(provider_.methods.size(), kib == 512 ? 0u : 1u);
    }
    EXPECT_TRUE(corvelin::testing::eventually([&] { return budget.held() == 0; }));
  }
}

TEST_F(SecureSessionConnectionTest, AQuarantinedSourceIsRefusedBeforeTheProviderIsAsked) {
  deadline_secs_ = 2;  // a handshake that is let through would hang the client only this long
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

}  // namespace
}  // namespace corvelin::ipc
