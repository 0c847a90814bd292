// The binary RPC service: the eleven answers drawn from the core, and the
// channel that serves them on one connection (order, cancellation, duplicate
// ids, deadlines, refusals that end the connection, and the call front on a
// negotiated connection).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_limit.hpp"
#include "support/budget_charge_access.hpp"
#include "support/binrpc_wire.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/frame_bytes.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/binrpc/handler.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using namespace corvelin::ipc::testing;
using binrpc::RpcResponse;
using core::CorvelinRpcRequest;
using core::CorvelinRpcResponse;

constexpr std::string_view kFramework = "binrpc::server";

std::uint64_t index_of(CorvelinRpcRequest r) { return static_cast<std::uint64_t>(r); }

class BinaryRpcTest : public DispatchFixture {
 protected:
  CorvelinRpcResponse handle(CorvelinRpcRequest request) {
    auto answer = runner_.runtime().block_on(handle_binary_rpc_request(core_, request));
    EXPECT_TRUE(answer && answer->has_value());
    return answer && answer->has_value() ? **answer : CorvelinRpcResponse{};
  }

  // The answer if it comes within a second: a request that waits for a lock
  // someone holds shows as none, not as a hung test.
  std::optional<CorvelinRpcResponse> handle_soon(CorvelinRpcRequest request) {
    // Wrapped: the race operator would merge a variant's alternatives into its own.
    auto wrapped = [](SharedCore core, CorvelinRpcRequest r) -> Task<std::optional<CorvelinRpcResponse>> {
      auto answer = co_await handle_binary_rpc_request(core, r);
      if (!answer) co_return std::nullopt;
      co_return std::move(*answer);
    };
    auto answer = runner_.runtime().block_on([](auto call, SharedCore core,
                                        CorvelinRpcRequest r) -> Task<std::optional<CorvelinRpcResponse>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
      auto raced = co_await (call(core, r) || timer.async_wait(use_tuple));
      if (raced.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(raced));
    }(wrapped, core_, request));
    return answer ? *answer : std::nullopt;
  }

  // A connection served by the channel; with a context, as a negotiated one
  // whose requests pass the front.
  SocketPeer connect(std::optional<ConnectionContext> negotiated = std::nullopt,
                     std::size_t frame_limit = kBinaryRpcMaxFrameBytes, MessageBudget* budget = nullptr) {
    auto [stream, peer] = stream_pair(runner_.executor());
    if (budget) MessageGuardAccess::count_against(*stream.message_guard(), *budget);
    auto services = std::make_shared<const Services>(services_);
    rt::spawn(runner_.executor(),
              serve_binary_rpc_connection(std::move(stream), std::move(services), std::move(negotiated), frame_limit),
              "binrpc");
    return std::move(peer);
  }

  static std::string request(std::uint64_t id, CorvelinRpcRequest r, std::uint64_t secs = 30,
                             std::uint64_t nanos = 0) {
    return frame(request_payload(id, index_of(r), secs, nanos));
  }

  // The next answer, decoded; none when the connection closed.
  static std::optional<RpcResponse> answer(SocketPeer& peer) {
    auto payload = read_frame_from(peer);
    if (!payload) return std::nullopt;
    auto decoded = decode_response(*payload);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().text;
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  // "<id>:<variant>" or "<id>:error <kind> <detail>" for each answer, in order.
  static std::string summary(const std::optional<RpcResponse>& r) {
    if (!r) return "closed";
    if (!r->message) return fmt::format("{}:error {} {}", r->request_id, r->message.error().kind, r->message.error().detail);
    return fmt::format("{}:{}", r->request_id, r->message->index());
  }

  // A line of `level` and `target` holding `needle`, inside a span or not.
  bool logged(std::string_view level, std::string_view target, std::string_view needle) {
    const std::string at = fmt::format(" {}: ", target);
    return corvelin::testing::eventually([&] {
      for (const auto& body : log_.bodies()) {
        if (body.starts_with(level) && body.find(at) != std::string::npos && body.find(needle) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
};

template <std::size_t I, class T>
CorvelinRpcResponse reply(T value) {
  return CorvelinRpcResponse(std::in_place_index<I>, std::move(value));
}

TEST_F(BinaryRpcTest, AnswersEveryRequestFromTheCore) {
  quarantine("198.51.100.4");
  const std::vector<core::CapabilityGroup> groups{
      {"security", {"scan", "detect", "respond", "metrics", "audit_log", "advisory"}},
      {"health", {"liveness", "readiness", "check"}},
      {"defense", {"status", "quarantine", "release"}},
      {"baseline", {"observe", "query", "anomaly", "reset"}},
      {"lifecycle", {"state", "status", "capabilities"}},
  };
  const auto detected = std::get<8>(handle(CorvelinRpcRequest::security_detect));
  const auto status = (*core_->try_read())->defense_status();
  const std::vector<std::pair<CorvelinRpcRequest, CorvelinRpcResponse>> cases{
      {CorvelinRpcRequest::health_liveness, reply<0>(true)},
      {CorvelinRpcRequest::health_readiness, reply<1>(true)},
      {CorvelinRpcRequest::health_check, reply<2>(core::HealthCheckReply{true, true, "corvelin", "0.2.18", "running"})},
      {CorvelinRpcRequest::capabilities_list, reply<3>(groups)},
      {CorvelinRpcRequest::identity_get,
       reply<4>(core::IdentityReply{"corvelin", "0.2.18", "security", "Apache-2.0", {"jsonrpc-2.0", "binrpc"}})},
      {CorvelinRpcRequest::system_ping, reply<5>(std::string("pong"))},
      {CorvelinRpcRequest::system_version, reply<6>(std::string("0.2.18"))},
      {CorvelinRpcRequest::lifecycle_state, reply<7>(std::string("running"))},
      {CorvelinRpcRequest::defense_status, reply<10>(core::DefenseStatusReply{status.enabled, status.auto_response, 1})},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(handle(request), expected) << core::rpc_request_name(request);
  }
  // Each pass adds its threats to the counter, which the metrics report.
  const auto before = std::get<9>(handle(CorvelinRpcRequest::security_metrics));
  const auto again = std::get<8>(handle(CorvelinRpcRequest::security_detect));
  const auto after = std::get<9>(handle(CorvelinRpcRequest::security_metrics));
  EXPECT_EQ(after.threats_detected, before.threats_detected + again.size());
  EXPECT_GE(before.threats_detected, detected.size());
}

TEST_F(BinaryRpcTest, FixedAnswersNeedNotTheCoresLockAndTheOthersSeeTheStoppedState) {
  {
    auto writer = runner_.runtime().block_on(core_->write());
    ASSERT_TRUE(writer.has_value());
    for (auto request : {CorvelinRpcRequest::health_liveness, CorvelinRpcRequest::system_ping,
                         CorvelinRpcRequest::system_version, CorvelinRpcRequest::identity_get,
                         CorvelinRpcRequest::capabilities_list}) {
      const auto answer = handle_soon(request);
      ASSERT_TRUE(answer.has_value()) << core::rpc_request_name(request);
      EXPECT_EQ(answer->index(), index_of(request));
    }
    // One that reads the state waits for the lock.
    EXPECT_FALSE(handle_soon(CorvelinRpcRequest::lifecycle_state).has_value());
    ASSERT_TRUE(runner_.runtime().block_on((*writer)->stop()).has_value());
  }
  EXPECT_EQ(handle(CorvelinRpcRequest::health_check),
            reply<2>(core::HealthCheckReply{true, false, "corvelin", "0.2.18", "stopped"}));
  EXPECT_EQ(handle(CorvelinRpcRequest::health_readiness), reply<1>(false));
  EXPECT_EQ(handle(CorvelinRpcRequest::lifecycle_state), reply<7>(std::string("stopped")));
}

// The channel answers these at once, without the handler: each must be the
// handler's own answer, and only the five that never read the core have one.
TEST_F(BinaryRpcTest, AnswersGivenAtOnceAreTheHandlersForTheFixedFactsOnly) {
  std::vector<std::string> fixed;
  for (std::uint32_t i = 0; i < core::kCorvelinRpcRequestCount; ++i) {
    const CorvelinRpcRequest request = *core::rpc_request_at(i);
    const auto at_once = fixed_binary_rpc_answer(request);
    if (!at_once) continue;
    fixed.emplace_back(core::rpc_request_name(request));
    EXPECT_EQ(*at_once, handle(request)) << core::rpc_request_name(request);
  }
  EXPECT_EQ(fixed, (std::vector<std::string>{"health_liveness", "capabilities_list", "identity_get", "system_ping",
                                             "system_version"}));
}

TEST_F(BinaryRpcTest, AnswersInOrderOfArrivalEachUnderItsOwnId) {
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send(request(7, CorvelinRpcRequest::system_ping) + request(3, CorvelinRpcRequest::lifecycle_state) +
                        request(900, CorvelinRpcRequest::health_liveness)));
  auto first = read_frame_from(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string("\x07\x00\x05\x04pong", 8));
  EXPECT_EQ(summary(answer(peer)), "3:7");
  EXPECT_EQ(summary(answer(peer)), "900:0");
  // The end of input ends the connection once everything is answered.
  ASSERT_TRUE(peer.send(request(8, CorvelinRpcRequest::system_version)));
  peer.finish();
  EXPECT_EQ(summary(answer(peer)), "8:6");
  EXPECT_EQ(peer.read_until_closed(), "");
}

TEST_F(BinaryRpcTest, CancelDuplicateIdAndDeadlineWithholdOnlyTheirOwnAnswer) {
  SocketPeer peer = connect();
  // A cancel right behind its request arrives before the answer is written.
  ASSERT_TRUE(peer.send(request(1, CorvelinRpcRequest::system_ping) + frame(cancel_payload(1)) +
                        request(2, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "2:5");
  EXPECT_TRUE(logged("INFO", kFramework, "ResponseCancelled"));

  // A cancel for an id already answered, or never sent, changes nothing.
  ASSERT_TRUE(peer.send(frame(cancel_payload(2)) + frame(cancel_payload(77)) +
                        request(3, CorvelinRpcRequest::system_version)));
  EXPECT_EQ(summary(answer(peer)), "3:6");

  // A second request under an id still in flight is ignored; once answered,
  // the id may be used again.
  ASSERT_TRUE(peer.send(request(4, CorvelinRpcRequest::lifecycle_state) + request(4, CorvelinRpcRequest::system_ping) +
                        request(5, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "4:7");
  EXPECT_EQ(summary(answer(peer)), "5:5");
  ASSERT_TRUE(peer.send(request(4, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "4:5");

  // A deadline already passed when the request is read: no answer, an
  // ERROR line, and the connection goes on.
  ASSERT_TRUE(peer.send(request(6, CorvelinRpcRequest::system_ping, 0, 0) + request(7, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "7:5");
  EXPECT_TRUE(logged("ERROR", kFramework, "DeadlineExceeded"));

  // A deadline beyond the clock's end means none.
  ASSERT_TRUE(peer.send(request(8, CorvelinRpcRequest::system_ping, std::numeric_limits<std::uint64_t>::max(),
                                999'999'999)));
  EXPECT_EQ(summary(answer(peer)), "8:5");
}

// A request answered at once is written without looking behind it only when
// it was all the socket held: bytes handed back to the stream (those read
// while the protocol was chosen) say nothing of what is in the socket behind
// them, and a cancel waiting there still holds.
TEST_F(BinaryRpcTest, ACancelInTheSocketBehindARequestHandedBackHolds) {
  auto [stream, peer] = stream_pair(runner_.executor());
  ASSERT_TRUE(stream.hand_back(request(1, CorvelinRpcRequest::system_ping)));
  ASSERT_TRUE(peer.send(frame(cancel_payload(1)) + request(2, CorvelinRpcRequest::system_ping)));
  rt::spawn(runner_.executor(),
            serve_binary_rpc_connection(std::move(stream), std::make_shared<const Services>(services_), std::nullopt),
            "binrpc");
  EXPECT_EQ(summary(answer(peer)), "2:5");
  EXPECT_TRUE(logged("INFO", kFramework, "ResponseCancelled"));
}

// However alone a request arrived, once it has waited (here on the core's
// lock) the channel looks behind it again before its answer goes out: a
// cancel sent while it waited holds.
TEST_F(BinaryRpcTest, ACancelSentWhileItsRequestWaitsHolds) {
  SocketPeer peer = connect();
  {
    auto writer = runner_.runtime().block_on(core_->write());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(peer.send(request(1, CorvelinRpcRequest::lifecycle_state)));
    ASSERT_TRUE(logged("INFO", kFramework, "BeginRequest"));
    ASSERT_TRUE(peer.send(frame(cancel_payload(1)) + request(2, CorvelinRpcRequest::system_ping)));
  }
  EXPECT_EQ(summary(answer(peer)), "2:5");
  EXPECT_TRUE(logged("INFO", kFramework, "ResponseCancelled"));
}

TEST_F(BinaryRpcTest, AnIdUsedAgainAfterItsCancelIsAnsweredForTheNewRequestAlone) {
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send(request(53, CorvelinRpcRequest::security_detect) + frame(cancel_payload(53)) +
                        request(53, CorvelinRpcRequest::system_ping) + request(54, CorvelinRpcRequest::system_version)));
  EXPECT_EQ(summary(answer(peer)), "53:5");
  EXPECT_EQ(summary(answer(peer)), "54:6");
  // The log names the answer that went out, not the one withheld. The line
  // follows the write, so the client may read the answer before it.
  std::vector<std::string> sent;
  const auto two_sent = [&] {
    sent.clear();
    for (const auto& body : log_.bodies()) {
      if (!body.ends_with("SendResponse")) continue;
      const auto name = body.find("otel.name=");
      sent.push_back(name == std::string::npos ? body : body.substr(name, body.find('}', name) - name));
    }
    return sent.size() >= 2;
  };
  EXPECT_TRUE(corvelin::testing::eventually(two_sent));
  EXPECT_EQ(sent, (std::vector<std::string>{R"(otel.name="CorvelinRpc.system_ping")",
                                            R"(otel.name="CorvelinRpc.system_version")"}));
}

// Reading ahead stops once the answer queue is full, and wherever that falls
// a cancel right behind its request still withholds the answer, and a second
// request under an id in flight is still ignored.
TEST_F(BinaryRpcTest, CancelsAndDuplicatesRightBehindARequestHoldWhereverTheQueueFills) {
  constexpr std::uint64_t kFull = kPendingResponses;
  constexpr std::uint64_t kLast = 9000;  // a ping after each case's frames
  auto pings = [](std::uint64_t from, std::uint64_t to) {
    std::string out;
    for (std::uint64_t id = from; id <= to; ++id) out += request(id, CorvelinRpcRequest::system_ping);
    return out;
  };
  auto cancelled_pairs = [](std::uint64_t from, std::uint64_t to) {
    std::string out;
    for (std::uint64_t id = from; id <= to; ++id) {
      out += request(id, CorvelinRpcRequest::system_ping) + frame(cancel_payload(id));
    }
    return out;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t answered_through;  // ids 1 to this are answered before the last ping
  } cases[] = {
      {"pairs only", cancelled_pairs(1, 3 * kFull + 7), 0},
      {"a pair as the queue fills", pings(1, kFull - 1) + cancelled_pairs(kFull, kFull), kFull - 1},
      {"a duplicate as the queue fills", pings(1, kFull) + pings(kFull, kFull), kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPeer peer = connect();
    ASSERT_TRUE(peer.send(c.bytes + pings(kLast, kLast)));
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= c.answered_through; ++id) expected.push_back(id);
    expected.push_back(kLast);
    std::vector<std::uint64_t> answered;
    while (answered.empty() || answered.back() != kLast) {
      auto got = answer(peer);
      ASSERT_TRUE(got.has_value());
      answered.push_back(got->request_id);
    }
    EXPECT_EQ(answered, expected);
  }
}

TEST_F(BinaryRpcTest, AFailedDetectionIsAnsweredWithTheErrorReply) {
  (*core_->try_read())->detector().spawn_tracker().poison();
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send(request(5, CorvelinRpcRequest::security_detect) + request(6, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "5:error 16 internal error: spawn_tracker lock poisoned");
  EXPECT_EQ(summary(answer(peer)), "6:5");
  EXPECT_TRUE(logged("WARN", "corvelin::ipc::binrpc_uds",
                     "binrpc security_detect error: internal error: spawn_tracker lock poisoned"));
}

// A pass counts the threats it finds: one that reaches a core already
// stopping or stopped (it waited for the lock the stop held) runs none.
TEST_F(BinaryRpcTest, ADetectionPassThatReachesAStoppedCoreIsRefusedAndCountsNothing) {
  core::Config config;
  config.lineage_id = "alpha";  // the local verifier cannot tell: every pass finds a threat
  rebuild_core(config, true);
  ASSERT_FALSE(std::get<8>(handle(CorvelinRpcRequest::security_detect)).empty());
  {
    auto writer = runner_.runtime().block_on(core_->write());
    ASSERT_TRUE(writer && runner_.runtime().block_on((*writer)->stop()).has_value());
  }
  const auto counted = (*core_->try_read())->metrics().snapshot().threats_detected;
  auto refused = runner_.runtime().block_on(handle_binary_rpc_request(core_, CorvelinRpcRequest::security_detect));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().detail, "server is stopping");
  EXPECT_EQ((*core_->try_read())->metrics().snapshot().threats_detected, counted);
}

// However many requests arrive past their deadline, the ERROR lines stop at
// the limiter's burst and the rest are counted in its summary.
TEST_F(BinaryRpcTest, DeadlineExceededLinesAreLimited) {
  constexpr std::uint64_t kExpired = 1000;
  std::string bytes;
  for (std::uint64_t id = 1; id <= kExpired; ++id) bytes += request(id, CorvelinRpcRequest::system_ping, 0, 0);
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send(bytes + request(9000, CorvelinRpcRequest::system_ping)));
  EXPECT_EQ(summary(answer(peer)), "9000:5");
  log::limiter_registry().flush(log::LimitClock::now() + 2 * log::kRepeatWindow);
  std::uint64_t written = 0;
  std::uint64_t suppressed = 0;
  for (const auto& body : log_.bodies()) {
    if (!body.starts_with("ERROR ")) continue;
    if (body.ends_with(" binrpc::server: DeadlineExceeded")) ++written;
    std::uint64_t n = 0;
    if (std::sscanf(body.c_str(), "ERROR binrpc::server: Suppressed %lu repeats of \"DeadlineExceeded\"", &n) == 1) {
      suppressed += n;
    }
  }
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 2 * log::kRepeatBurst);
  EXPECT_EQ(written + suppressed, kExpired);
}

TEST_F(BinaryRpcTest, ARequestStoppedAtItsDeadlineWhileWaitingForTheCoreGetsNoAnswer) {
  SocketPeer peer = connect();
  {
    auto writer = runner_.runtime().block_on(core_->write());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(peer.send(request(1, CorvelinRpcRequest::lifecycle_state, 0, 50'000'000)));
    EXPECT_TRUE(logged("ERROR", kFramework, "DeadlineExceeded"));
    // The connection no longer waits on the lock.
    ASSERT_TRUE(peer.send(request(2, CorvelinRpcRequest::system_ping)));
    EXPECT_EQ(summary(answer(peer)), "2:5");
  }
  ASSERT_TRUE(peer.send(request(3, CorvelinRpcRequest::lifecycle_state)));
  EXPECT_EQ(summary(answer(peer)), "3:7");
}

// Answers queued behind a request that waits count against the budget
// until they are written; past it the connection closes with the budget's
// WARN, before any of them is encoded.
TEST_F(BinaryRpcTest, QueuedAnswersCountAgainstTheBudgetUntilWritten) {
  const std::size_t one = binrpc::encoded_response_size(
      RpcResponse{1, handle(CorvelinRpcRequest::capabilities_list)});
  ASSERT_GT(one, 200u);
  constexpr int kQueued = 60;
  std::string pipelined;
  for (int i = 1; i <= kQueued; ++i) pipelined += request(i, CorvelinRpcRequest::capabilities_list);
  pipelined += request(kQueued + 1, CorvelinRpcRequest::lifecycle_state);
  for (const bool within : {true, false}) {
    SCOPED_TRACE(within);
    log_.clear();
    MessageBudget budget(within ? 1 << 20 : (kQueued * one) / 2);
    std::optional<SocketPeer> peer;
    {
      // The last request waits for the core's lock, the answers before it queued.
      auto writer = runner_.runtime().block_on(core_->write());
      ASSERT_TRUE(writer.has_value());
      peer.emplace(connect(std::nullopt, kBinaryRpcMaxFrameBytes, &budget));
      ASSERT_TRUE(peer->send(pipelined));
      if (within) {
        EXPECT_TRUE(corvelin::testing::eventually(
            [&] { return budget.held() + kConnectionAllowanceBytes >= kQueued * one; }))
            << budget.held();
      } else {
        EXPECT_TRUE(logged("WARN", "corvelin::ipc::server", "would pass the message budget"));
      }
    }
    if (within) {
      for (int i = 1; i <= kQueued; ++i) EXPECT_EQ(summary(answer(*peer)), fmt::format("{}:3", i));
      EXPECT_EQ(summary(answer(*peer)), fmt::format("{}:7", kQueued + 1));
    } else {
      EXPECT_EQ(summary(answer(*peer)), "closed");
    }
    peer.reset();
    EXPECT_TRUE(corvelin::testing::eventually([&] { return budget.held() == 0; }));
  }
}

TEST_F(BinaryRpcTest, ABadFrameEndsTheConnectionWithOneWarning) {
  const struct {
    const char* what;
    std::string bytes;
    std::string warning;
  } cases[] = {
      {"request index 11", frame(request_payload(1, 11)),
       "Requests stream errored out: invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"a byte after the request", frame(request_payload(1, 5) + std::string(1, '\0')),
       "Requests stream errored out: Slice had bytes remaining after deserialization"},
      {"length above the limit", std::string("\x00\x80\x00\x01", 4), "Requests stream errored out: frame size too big"},
      {"input ends inside a frame", std::string("\x00\x00\x00\x09\x00", 5), "Requests stream errored out: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    SocketPeer peer = connect();
    // A good request first: it is answered; the bad frame is not, and ends
    // the connection.
    ASSERT_TRUE(peer.send(request(9, CorvelinRpcRequest::system_ping)));
    EXPECT_EQ(summary(answer(peer)), "9:5");
    ASSERT_TRUE(peer.send(c.bytes));
    peer.finish();
    EXPECT_EQ(peer.read_until_closed(), "");
    EXPECT_TRUE(logged("WARN", kFramework, c.warning));

    // Requests ahead of the bad frame in the same write are answered, in
    // order, before the connection ends.
    log_.clear();
    SocketPeer together = connect();
    ASSERT_TRUE(together.send(request(10, CorvelinRpcRequest::system_ping) +
                              request(11, CorvelinRpcRequest::lifecycle_state) + c.bytes));
    together.finish();
    EXPECT_EQ(summary(answer(together)), "10:5");
    EXPECT_EQ(summary(answer(together)), "11:7");
    EXPECT_EQ(together.read_until_closed(), "");
    EXPECT_TRUE(logged("WARN", kFramework, c.warning));
  }
}

TEST_F(BinaryRpcTest, FramesUpToTheLimitAreReadAndLongerOnesRefused) {
  constexpr std::size_t kLimit = 64;
  const std::string at_limit = request_payload(1, 5);
  // Padded inside the payload the request no longer decodes, so the frame
  // at the limit shows it was read by the refusal it gets.
  const std::string padded = at_limit + std::string(kLimit - at_limit.size(), '\0');
  {
    SocketPeer peer = connect(std::nullopt, kLimit);
    ASSERT_TRUE(peer.send(frame(padded)));
    EXPECT_TRUE(logged("WARN", kFramework, "Slice had bytes remaining after deserialization"));
  }
  log_.clear();
  SocketPeer peer = connect(std::nullopt, kLimit);
  ASSERT_TRUE(peer.send(frame(padded + std::string(1, '\0'))));
  EXPECT_EQ(peer.read_until_closed(), "");
  EXPECT_TRUE(logged("WARN", kFramework, "frame size too big"));
}

TEST_F(BinaryRpcTest, ANegotiatedConnectionPassesTheFrontAsTheJsonRpcMethodsWould) {
  quarantine("203.0.113.7");
  const auto all = {CorvelinRpcRequest::health_liveness,   CorvelinRpcRequest::health_readiness,
                    CorvelinRpcRequest::health_check,      CorvelinRpcRequest::capabilities_list,
                    CorvelinRpcRequest::identity_get,      CorvelinRpcRequest::system_ping,
                    CorvelinRpcRequest::system_version,    CorvelinRpcRequest::lifecycle_state,
                    CorvelinRpcRequest::security_detect,   CorvelinRpcRequest::security_metrics,
                    CorvelinRpcRequest::defense_status};
  auto with_mode = [](ConnectionContext ctx, AuthMode mode) {
    ctx.mode = mode;
    return ctx;
  };
  const struct {
    const char* what;
    ConnectionContext context;
    std::vector<std::uint64_t> refused;  // request indexes
    std::string detail;                  // of the first refusal
  } cases[] = {
      {"remote, enforced", with_mode(remote("198.51.100.2:4000"), AuthMode::Enforced), {8, 9, 10},
       "CorvelinRpc.security_detect refused: permission denied: method 'security.detect' requires a capability "
       "token"},
      {"remote, permissive", with_mode(remote("198.51.100.2:4000"), AuthMode::Permissive), {}, ""},
      {"loopback, enforced", with_mode(local(ConnectionOrigin::Loopback), AuthMode::Enforced), {}, ""},
      {"quarantined source", with_mode(remote("203.0.113.7:5000"), AuthMode::Permissive),
       {3, 4, 5, 6, 7, 8, 9, 10},
       "CorvelinRpc.capabilities_list refused: source '203.0.113.7:5000' is quarantined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPeer peer = connect(c.context);
    std::string batch;
    std::uint64_t id = 100;
    for (auto r : all) batch += request(id++, r);
    ASSERT_TRUE(peer.send(batch));
    std::vector<std::uint64_t> refused;
    std::string first_detail;
    for (auto r : all) {
      auto got = answer(peer);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->request_id, 100 + index_of(r));
      if (got->message) {
        EXPECT_EQ(got->message->index(), index_of(r));
        continue;
      }
      EXPECT_EQ(got->message.error().kind, 1);
      if (refused.empty()) first_detail = got->message.error().detail;
      refused.push_back(index_of(r));
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(first_detail, c.detail);
  }
  // The front's own lines and entries, as for JSON-RPC.
  EXPECT_TRUE(logged("WARN", "corvelin::ipc::method_gate", "REJECTED unauthenticated remote call"));
  EXPECT_TRUE(logged("WARN", "corvelin::ipc::dispatch", "Rejecting request from quarantined source"));
}

}  // namespace
}  // namespace corvelin::ipc
