#include "server/ipc/framing/reply_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/message_budget.hpp"
#include "common/runtime.hpp"
#include "server/ipc/framing/line.hpp"
#include "support/budget_charge_access.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::SocketPeer;
using corvelin::testing::LogCapture;

// What a run of pieces through a sink gave: the calls' results in order and
// the most text the sink held after any piece.
struct Fed {
  std::vector<bool> results;  // one per piece, then finish (or nothing after abandon)
  std::size_t most_held = 0;
  std::size_t most_room = 0;  // the most storage the text had after a piece
};

Task<Fed> feed(ReplySink& sink, std::vector<std::string> pieces, bool abandon) {
  Fed fed;
  for (const auto& piece : pieces) {
    sink.text() += piece;
    fed.most_held = std::max(fed.most_held, sink.text().size());
    fed.most_room = std::max(fed.most_room, sink.text().capacity());
    const bool go_on = co_await sink.piece_added();
    fed.results.push_back(go_on);
    if (!go_on) co_return fed;
  }
  if (abandon) {
    co_await sink.abandon();
  } else {
    fed.results.push_back(co_await sink.finish());
  }
  co_return fed;
}

class ReplySinkTest : public ::testing::Test {
 protected:
  Fed run(ReplySink& sink, std::vector<std::string> pieces, bool abandon = false) {
    return runner_.run(feed(sink, std::move(pieces), abandon));
  }

  LogCapture logs_{"corvelin::ipc=debug"};
  corvelin::testing::TaskRunner runner_;
};

TEST_F(ReplySinkTest, TheOnePieceSinkDeliversWholeRepliesUpToItsLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool abandon;
    std::vector<bool> results;
    std::vector<std::string> delivered;
    bool warned;
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      {"no piece: nothing is delivered", {}, false, {true}, {}, false},
      {"pieces make one reply", {"[a", ",b", "]"}, false, {true, true, true, true}, {"[a,b]"}, false},
      {"exactly the limit", {ten, ten}, false, {true, true, true}, {ten + ten}, false},
      {"one byte past the limit", {ten, ten + "y"}, false, {true, false}, {}, true},
      {"a single reply past the limit", {std::string(21, 'z')}, false, {false}, {}, true},
      {"abandoned: nothing is delivered", {"[a", ",b"}, true, {true, true}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    std::vector<std::string> delivered;
    static std::vector<std::size_t> too_large;
    too_large.clear();
    BoundedReplySink sink(
        20,
        [&](std::string_view reply) -> Task<bool> {
          delivered.emplace_back(reply);
          co_return true;
        },
        nullptr, [](std::size_t limit) { too_large.push_back(limit); });
    const Fed r = run(sink, c.pieces, c.abandon);
    EXPECT_EQ(r.results, c.results);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(sink.text().empty());
    EXPECT_EQ(too_large, c.warned ? std::vector<std::size_t>{20} : std::vector<std::size_t>{});
  }
}

// What a reply built whole holds past its allowance counts against the
// connection's budget until it is delivered; its text is charged before it
// grows, so it never grows past what the budget lets it hold.
TEST_F(ReplySinkTest, TheOnePieceSinkCountsItsReplyAgainstTheBudget) {
  const std::string piece(3 * kMessageAllowanceBytes, 'p');
  for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{8} * kMessageAllowanceBytes}) {
    SCOPED_TRACE(limit);
    logs_.clear();
    MessageBudget budget(limit);
    MessageGuard guard(budget);
    guard.name_peer("UDS");
    std::uint64_t held_at_delivery = 0;
    BoundedReplySink sink(
        1 << 20,
        [&](std::string_view) -> Task<bool> {
          held_at_delivery = budget.held();
          co_return true;
        },
        &guard);
    const Fed r = run(sink, {piece, piece, piece});
    if (limit > 1000000) {
      EXPECT_EQ(r.results, std::vector<bool>(4, true));
      EXPECT_GE(held_at_delivery, 3 * piece.size() - kMessageAllowanceBytes);
      EXPECT_TRUE(logs_.messages("WARN", "corvelin::ipc::server").empty());
    } else {
      EXPECT_EQ(r.results, (std::vector<bool>{true, true, false}));
      EXPECT_LE(r.most_room, limit + kConnectionAllowanceBytes);
      EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::server"),
                std::vector<std::string>{
                    "Message from UDS would pass the message budget of 32768 bytes — closing connection"});
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_LE(sink.text().capacity(), kMessageAllowanceBytes);
  }
}

TEST_F(ReplySinkTest, TheOnePieceSinkReportsAFailedDelivery) {
  BoundedReplySink sink(100, [](std::string_view) -> Task<bool> { co_return false; });
  EXPECT_EQ(run(sink, {"[a]"}).results, (std::vector<bool>{true, false}));
}

class StreamReplySinkTest : public ReplySinkTest {
 protected:
  // A sink over one end of a socket pair; the test reads the other.
  std::pair<std::unique_ptr<ConnectionStream>, SocketPeer> socket_pair() {
    auto [stream, peer] = testing::stream_pair(runner_.executor());
    return {std::make_unique<ConnectionStream>(std::move(stream)), std::move(peer)};
  }
};

TEST_F(StreamReplySinkTest, HoldsAtMostTheThresholdAndOnePieceAndWritesTheSameBytes) {
  auto [stream, peer] = socket_pair();
  // The sink, whose buffer counts against the stream's share, goes first.
  auto sink_owner = std::make_unique<StreamReplySink>(*stream);
  StreamReplySink& sink = *sink_owner;
  constexpr std::size_t kPiece = 5000;
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    pieces.emplace_back(kPiece, static_cast<char>('a' + i % 26));
    expected += pieces.back();
  }
  expected += '\n';
  std::string received;
  std::thread reader([&] { received = peer.read_to_end(); });
  const Fed r = run(sink, pieces);
  sink_owner.reset();
  stream.reset();  // closes the socket: the reader sees the end
  reader.join();
  EXPECT_EQ(r.results, std::vector<bool>(pieces.size() + 1, true));
  EXPECT_LT(r.most_held, StreamReplySink::kFlushThreshold + kPiece);
  EXPECT_EQ(received, expected);
}

TEST_F(StreamReplySinkTest, NothingIsWrittenForNoPieceAndAnAbandonedLineHasNoLineEnd) {
  auto [stream, peer] = socket_pair();
  // The sink, whose buffer counts against the stream's share, goes first.
  auto sink_owner = std::make_unique<StreamReplySink>(*stream);
  StreamReplySink& sink = *sink_owner;
  EXPECT_EQ(run(sink, {}).results, std::vector<bool>{true});
  EXPECT_EQ(run(sink, {"[a", ",b"}, true).results, (std::vector<bool>{true, true}));
  EXPECT_EQ(run(sink, {"[c]"}).results, (std::vector<bool>{true, true}));
  sink_owner.reset();
  stream.reset();
  EXPECT_EQ(peer.read_to_end(), "[a,b[c]\n");
}

// The stream sink's buffer counts against the budget while the line's reply
// is written; a peer that stops reading meets the stall deadline.
TEST_F(StreamReplySinkTest, ItsBufferCountsAndAPeerThatDoesNotReadEndsTheLine) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::uint64_t budget;
    bool peer_reads;
    bool refused;
    const char* warning;
  };
  const Case cases[] = {
      {"within the budget", 1 << 20, true, false, nullptr},
      {"past the budget", 16 * 1024, true, true,
       "Message from UDS would pass the message budget of 16384 bytes — closing connection"},
      {"a peer that never reads", 1 << 20, false, true, "Reply to UDS stalled for 200 ms — closing connection"},
  };
  std::vector<std::string> pieces(400, std::string(5000, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    MessageBudget budget(c.budget);
    auto [stream, peer] = socket_pair();
    MessageGuardAccess::count_against(*stream->message_guard(), budget);
    stream->name_peer("UDS");
    stream->message_guard()->set_deadlines(200ms, 0ms);
    std::thread reader([&peer, &c] {
      if (c.peer_reads) peer.read_to_end();
    });
    // The sink, whose buffer counts against the stream's share, goes first.
    auto sink_owner = std::make_unique<StreamReplySink>(*stream);
    StreamReplySink& sink = *sink_owner;
    const Fed r = run(sink, pieces);
    const std::uint64_t held_once_done = budget.held();
    sink_owner.reset();
    stream.reset();
    reader.join();
    if (c.refused) {
      EXPECT_FALSE(r.results.back());
    } else {
      EXPECT_EQ(r.results, std::vector<bool>(pieces.size() + 1, true));
      EXPECT_EQ(held_once_done, 0u);  // the line's reply is written: its buffer no longer counts
    }
    const auto warnings = logs_.messages("WARN", "corvelin::ipc::server");
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    EXPECT_EQ(budget.held(), 0u);
  }
}

// A reply refused before any of its text was written (the budget would not
// keep the values it was to be written from) ends the line as one refused
// midway does, in either sink; nothing of it is written.
TEST_F(StreamReplySinkTest, AReplyRefusedBeforeItsFirstByteEndsTheLine) {
  auto [stream, peer] = socket_pair();
  auto sink_owner = std::make_unique<StreamReplySink>(*stream);
  sink_owner->text().refuse();
  EXPECT_EQ(run(*sink_owner, {}).results, std::vector<bool>{false});
  sink_owner.reset();
  stream.reset();
  EXPECT_EQ(peer.read_to_end(), "");

  std::vector<std::string> delivered;
  BoundedReplySink bounded(1 << 20, [&delivered](std::string_view reply) -> Task<bool> {
    delivered.emplace_back(reply);
    co_return true;
  });
  bounded.text().refuse();
  EXPECT_EQ(run(bounded, {}).results, std::vector<bool>{false});
  EXPECT_TRUE(delivered.empty());
}

TEST_F(StreamReplySinkTest, AFailedWriteStopsTheLine) {
  auto [stream, peer] = socket_pair();
  peer.close();
  StreamReplySink sink(*stream);
  const Fed r = run(sink, {std::string(StreamReplySink::kFlushThreshold, 'x')});
  EXPECT_EQ(r.results, std::vector<bool>{false});
}

}  // namespace
}  // namespace corvelin::ipc
