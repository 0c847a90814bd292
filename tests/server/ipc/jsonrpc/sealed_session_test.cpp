// The JSON-RPC loop's switch to sealed frames after a negotiation that agreed
// keys, and the sealed cycle itself, over a socket pair with fake handlers.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"
#include "server/ipc/zarn/sealed_framing.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"
#include "support/budget_charge_access.hpp"
#include "support/process_memory.hpp"
#include "support/frame_bytes.hpp"
#include "support/line_handlers.hpp"
#include "support/sealed_peer.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::testing::memory_kib;

using namespace std::chrono_literals;
using corvelin::ipc::testing::client_frame;
using corvelin::ipc::testing::client_payload;
using corvelin::ipc::testing::frame;
using corvelin::ipc::testing::read_sealed;
using corvelin::ipc::testing::read_frame_from;
using corvelin::ipc::testing::SocketPeer;
using corvelin::ipc::testing::StandInLines;
using corvelin::ipc::testing::stream_pair;
using corvelin::ipc::testing::test_keys;
using corvelin::testing::eventually;
using corvelin::testing::LogCapture;

constexpr std::string_view kServer = "corvelin::ipc::server";

// Fake handlers: on the plain framing "negotiate" agrees the test keys,
// "negotiate-nokeys" does not; other lines are echoed ("silent" gets nothing,
// "big:<n>" a reply of n bytes). Rejections and the end of the connection are
// recorded.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> rejected;
  std::vector<std::optional<std::string>> ended;
  const MessageBudget* budget = nullptr;  // when set, what it held as each line was answered
  std::vector<std::uint64_t> held;
};

Task<LineOutcome> echo(std::shared_ptr<Seen> seen, std::string kind, std::string line, ReplySink& sink) {
  {
    std::lock_guard lock(seen->mutex);
    seen->lines.push_back(kind + ":" + line);
    if (seen->budget) seen->held.push_back(seen->budget->held());
  }
  if (line.starts_with("big:")) {
    sink.text().append(std::stoul(line.substr(4)), 'b');
  } else if (line != "silent") {
    sink.text() += kind + ":" + line;
  }
  co_return LineOutcome{};
}

bool negotiates(std::string_view line, ConnectionFraming framing) {
  return framing == ConnectionFraming::Plain && line.starts_with("negotiate");
}

Task<LineOutcome> answered(std::optional<zarn::SessionKeys> upgrade) {
  LineOutcome outcome;
  outcome.upgrade = std::move(upgrade);
  co_return outcome;
}

Task<LineOutcome> answer_negotiation(std::string_view line, ReplySink& sink) {
  sink.text() += "negotiated";
  return answered(line == "negotiate" ? std::optional(test_keys()) : std::nullopt);
}

StandInLines handlers(const std::shared_ptr<Seen>& seen) {
  StandInLines h;
  h.single = [seen](std::string_view line, const Services&, const ConnectionContext&, ReplySink& sink,
                    ConnectionFraming framing) {
    if (negotiates(line, framing)) return answer_negotiation(line, sink);
    return echo(seen, "single", std::string(line), sink);
  };
  h.batch = [seen](std::string_view line, const Services&, const ConnectionContext&, ReplySink& sink, ConnectionFraming) {
    return echo(seen, "batch", std::string(line), sink);
  };
  h.on_request_rejected = [seen](const Services&, std::string reason) -> Task<void> {
    std::lock_guard lock(seen->mutex);
    seen->rejected.push_back(std::move(reason));
    co_return;
  };
  h.on_connection_ended = [seen](const Services&, std::optional<std::string> id, std::uint64_t) -> Task<void> {
    std::lock_guard lock(seen->mutex);
    seen->ended.push_back(std::move(id));
    co_return;
  };
  return h;
}

class SealedSessionTest : public ::testing::Test {
 protected:
  // `budget`: the connection's message budget in place of the process's.
  SocketPeer start(MessageBudget* budget = nullptr) {
    auto [stream, peer] = stream_pair(runner_.executor());
    if (budget) MessageGuardAccess::count_against(*stream.message_guard(), *budget);
    seen_->budget = budget;
    ConnectionContext context;
    context.session_id = "s1";
    rt::spawn(runner_.executor(),
              serve_lines(std::move(stream), std::move(context), std::make_shared<const Services>(), handlers(seen_)),
              "test connection");
    return std::move(peer);
  }

  // A connection already switched to sealed frames.
  SocketPeer sealed(MessageBudget* budget = nullptr) {
    SocketPeer peer = start(budget);
    EXPECT_TRUE(peer.send("negotiate\n"));
    EXPECT_EQ(peer.read_line(), "negotiated\n");
    return peer;
  }

  bool ended_once() {
    return eventually([&] {
      std::lock_guard lock(seen_->mutex);
      return seen_->ended == std::vector<std::optional<std::string>>{"s1"};
    });
  }

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  corvelin::testing::TaskRunner runner_;
};

TEST_F(SealedSessionTest, AgreedKeysSwitchTheConnectionToSealedFramesForGood) {
  SocketPeer peer = start();
  // A negotiation without keys leaves the connection plain.
  ASSERT_TRUE(peer.send("negotiate-nokeys\nplain\n"));
  EXPECT_EQ(peer.read_line(), "negotiated\n");
  EXPECT_EQ(peer.read_line(), "single:plain\n");
  EXPECT_TRUE(logs_.messages("INFO", kServer).empty());

  ASSERT_TRUE(peer.send("negotiate\n"));
  EXPECT_EQ(peer.read_line(), "negotiated\n");
  // Logged once the reply is out, so possibly after the client has it.
  EXPECT_TRUE(eventually([&] {
    return logs_.messages("INFO", kServer) == std::vector<std::string>{"ZARN Phase 3: switching to encrypted framing"};
  }));
  // Requests in two frames back to back, answered in order; a blank frame
  // is answered; a notification gets nothing; a later "negotiate" is an
  // ordinary request that changes nothing.
  ASSERT_TRUE(peer.send(client_frame(" [1] ") + client_frame("a")));
  EXPECT_EQ(read_sealed(peer), "batch:[1]");
  EXPECT_EQ(read_sealed(peer), "single:a");
  ASSERT_TRUE(peer.send(client_frame("") + client_frame("silent") + client_frame("negotiate") + client_frame("b")));
  EXPECT_EQ(read_sealed(peer), "single:");
  EXPECT_EQ(read_sealed(peer), "single:negotiate");
  EXPECT_EQ(read_sealed(peer), "single:b");
  // A plain line now reads as a frame header far past the limit.
  ASSERT_TRUE(peer.send("plain\n"));
  EXPECT_EQ(peer.read_to_end(), "");
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(logs_.messages("WARN", kServer),
            std::vector<std::string>{"ZARN encrypted frame read error: ZARN frame too large: 1886151017"});
  EXPECT_TRUE(ended_once());
}

TEST_F(SealedSessionTest, BytesSentBeforeTheNegotiationReplyAreDiscardedWithAWarning) {
  SocketPeer peer = start();
  const std::string early = client_frame("early");
  ASSERT_TRUE(peer.send("negotiate\n" + early));
  EXPECT_EQ(peer.read_line(), "negotiated\n");
  ASSERT_TRUE(peer.send(client_frame("late")));
  EXPECT_EQ(read_sealed(peer), "single:late");
  EXPECT_EQ(logs_.messages("WARN", kServer),
            std::vector<std::string>{"BufReader has " + std::to_string(early.size()) +
                                     " leftover bytes at negotiate boundary — discarding (protocol violation: "
                                     "client must await response before sending encrypted frames)"});
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->lines, (std::vector<std::string>{"single:late"}));
}

TEST_F(SealedSessionTest, EveryBadFrameClosesTheConnectionAfterItsWarning) {
  std::string tampered = client_payload("{}");
  tampered[20] = static_cast<char>(tampered[20] ^ 1);
  std::string nonce_flipped = client_payload("{}");
  nonce_flipped[0] = static_cast<char>(nonce_flipped[0] ^ 0x80);
  // A frame the server itself sealed does not open on the way back.
  const auto keys = test_keys();
  auto reflected = zarn::seal_frame(keys.server_to_client(), {reinterpret_cast<const std::uint8_t*>("{}"), 2});
  ASSERT_TRUE(reflected.has_value());
  const std::string decrypt = "ZARN decrypt error: crypto: decrypt: authentication failed";
  const struct {
    std::string name;
    std::string input;
    std::optional<std::string> warning;
    std::optional<std::string> rejected;  // reason handed to the audit hook
  } cases[] = {
      {"tampered ciphertext", frame(tampered), decrypt, "crypto: decrypt: authentication failed"},
      {"flipped nonce bit", frame(nonce_flipped), decrypt, "crypto: decrypt: authentication failed"},
      {"frame sealed the other way", frame(std::string(reflected->begin(), reflected->end())), decrypt,
       "crypto: decrypt: authentication failed"},
      {"27 bytes", frame(std::string(27, 'x')), "ZARN decrypt error: crypto: frame too short: 27 bytes (min 28)",
       "crypto: frame too short: 27 bytes (min 28)"},
      {"not UTF-8", client_frame("a\xff"),
       "ZARN decrypted frame is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1", std::nullopt},
      {"one byte over the limit", std::string("\x01\x00\x00\x01", 4),
       "ZARN encrypted frame read error: ZARN frame too large: 16777217", std::nullopt},
      {"end inside the length", std::string("\x00\x00", 2), std::nullopt, std::nullopt},
      {"end inside the payload", client_frame("{}").substr(0, 20), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    seen_ = std::make_shared<Seen>();
    SocketPeer peer = sealed();
    ASSERT_TRUE(peer.send(c.input));
    peer.finish();
    EXPECT_EQ(peer.read_to_end(), "");  // no reply to a frame that fails
    EXPECT_TRUE(peer.closed());
    EXPECT_TRUE(ended_once());
    const auto warnings = logs_.messages("WARN", kServer);
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
    std::lock_guard lock(seen_->mutex);
    EXPECT_TRUE(seen_->lines.empty());
    EXPECT_EQ(seen_->rejected, c.rejected ? std::vector<std::string>{*c.rejected} : std::vector<std::string>{});
  }
}

TEST_F(SealedSessionTest, AReplyThatCannotFitOneFrameClosesTheConnection) {
  SocketPeer peer = sealed();
  const std::size_t limit = SealedFraming::kMaxReplyBytes;
  ASSERT_TRUE(peer.send(client_frame("big:" + std::to_string(limit))));
  const auto largest = read_sealed(peer);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), limit);
  ASSERT_TRUE(peer.send(client_frame("big:" + std::to_string(limit + 1))));
  EXPECT_EQ(peer.read_to_end(), "");
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(logs_.messages("WARN", kServer),
            std::vector<std::string>{"JSON-RPC reply larger than 16777188 bytes — closing connection"});
  EXPECT_TRUE(ended_once());
}

// A sealed request's text counts against the budget while it is answered,
// and a reply with its sealed copy while it is written; one that would pass
// the budget closes the connection with the budget's WARN.
TEST_F(SealedSessionTest, ARequestAndItsReplyCountAgainstTheBudget) {
  MessageBudget budget(2 << 20);
  SocketPeer peer = sealed(&budget);
  const std::string large(300 * 1024, 'x');
  ASSERT_TRUE(peer.send(client_frame(large)));
  EXPECT_EQ(read_sealed(peer), "single:" + large);
  ASSERT_TRUE(peer.send(client_frame("big:900000")));
  EXPECT_EQ(read_sealed(peer), std::string(900000, 'b'));
  EXPECT_TRUE(logs_.messages("WARN", kServer).empty());
  // Its text and its sealed copy would take 2.2 MB.
  ASSERT_TRUE(peer.send(client_frame("big:1100000")));
  EXPECT_EQ(peer.read_to_end(), "");
  EXPECT_TRUE(peer.closed());
  EXPECT_EQ(logs_.messages("WARN", kServer),
            std::vector<std::string>{
                "Message from connection would pass the message budget of 2097152 bytes — closing connection"});
  EXPECT_TRUE(ended_once());
  runner_.shutdown();  // the connection's share goes before the budget does
  std::lock_guard lock(seen_->mutex);
  ASSERT_EQ(seen_->held.size(), 3u);
  EXPECT_GE(seen_->held[0], large.size() - kConnectionAllowanceBytes);
  EXPECT_EQ(seen_->held[1], 0u);
}

TEST_F(SealedSessionTest, APlainConnectionEndsWithItsSessionHandedOnOnce) {
  SocketPeer peer = start();
  ASSERT_TRUE(peer.send("x\n"));
  EXPECT_EQ(peer.read_line(), "single:x\n");
  peer.close();
  EXPECT_TRUE(ended_once());
}


TEST(SealedFrameMemoryTest, ALargeRequestHoldsItsTextOnlyWhileAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks and shadows each byte used:
  // resident memory no longer shows what the code holds.
  GTEST_SKIP() << "needs the plain allocator";
#endif
  // Large blocks go back to the system once freed, so resident memory shows
  // what the code holds rather than what the allocator keeps.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::string sealed_frame = client_frame(std::string(kZarnMaxFrameBytes - zarn::MIN_SEALED_FRAME_LEN, 'a'));
  corvelin::testing::TaskRunner runner;
  auto [stream, peer] = stream_pair(runner.executor());
  std::atomic<long> answering_kib{0};
  StandInLines h;
  h.single = [&answering_kib](std::string_view line, const Services&, const ConnectionContext&, ReplySink& sink,
                              ConnectionFraming framing) -> Task<LineOutcome> {
    if (negotiates(line, framing)) return answer_negotiation(line, sink);
    answering_kib = memory_kib("VmRSS");
    sink.text() += "ok";
    return answered(std::nullopt);
  };
  rt::spawn(runner.executor(),
            serve_lines(std::move(stream), ConnectionContext{}, std::make_shared<const Services>(), std::move(h)),
            "test connection");
  ASSERT_TRUE(peer.send("negotiate\n"));
  ASSERT_EQ(peer.read_line(), "negotiated\n");

  const long before = memory_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  ASSERT_TRUE(peer.send(sealed_frame));
  EXPECT_EQ(read_sealed(peer), "ok");
  const long frame_kib = static_cast<long>(kZarnMaxFrameBytes / 1024);
  const long peak = memory_kib("VmHWM") - before;
  const long answering = answering_kib - before;
  std::cout << "16 MiB sealed request: peak " << peak << " KiB, while answered " << answering << " KiB\n";
  // Its sealed bytes and its text, each once; and while it is answered,
  // the text alone.
  EXPECT_LT(peak, 2 * frame_kib + 2048);
  EXPECT_LT(answering, frame_kib + 2048);
  // Waiting for the next request, the connection holds neither.
  EXPECT_TRUE(eventually([&] { return memory_kib("VmRSS") - before < 2048; }));
  peer.close();
  runner.shutdown();
}

}  // namespace
}  // namespace corvelin::ipc
