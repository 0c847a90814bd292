#include "common/message_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/line_reader.hpp"
#include "support/guarded_source.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin {
namespace {

using corvelin::testing::GuardedSource;
using corvelin::testing::run_here;
constexpr std::size_t kAllowance = kMessageAllowanceBytes;

TEST(MessageBudgetTest, EveryPathGivesTheShareBack) {
  MessageBudget budget(1 << 20);
  struct Case {
    const char* name;
    void (*path)(MessageBudget&);
  };
  const Case cases[] = {
      {"message arrives", [](MessageBudget& b) {
         MessageGuard guard(b);
         ASSERT_TRUE(guard.holding(kAllowance + 1000));
         ASSERT_TRUE(guard.holding(kAllowance + 5000));
         EXPECT_EQ(b.held(), 5000u);
         ASSERT_TRUE(guard.holding(kAllowance + 10));  // shrinks too
         EXPECT_EQ(b.held(), 10u);
         guard.settle();
         EXPECT_EQ(b.held(), 0u);
         EXPECT_FALSE(guard.in_message());
       }},
      {"connection closed mid-message", [](MessageBudget& b) {
         MessageGuard guard(b);
         ASSERT_TRUE(guard.holding(kAllowance + 7000));
       }},
      {"moved, then closed", [](MessageBudget& b) {
         MessageGuard first(b);
         ASSERT_TRUE(first.holding(kAllowance + 300));
         MessageGuard second(std::move(first));
         EXPECT_EQ(b.held(), 300u);
         MessageGuard third(b);
         ASSERT_TRUE(third.holding(kAllowance + 20));
         third = std::move(second);  // settles its own share first
         EXPECT_EQ(b.held(), 300u);
       }},
      {"refused, share unchanged", [](MessageBudget& b) {
         testing::LogCapture log("warn");
         MessageGuard guard(b);
         guard.name_peer("TCP 192.0.2.7:40522");
         ASSERT_TRUE(guard.holding(kAllowance + 100));
         EXPECT_FALSE(guard.holding(kAllowance + (2 << 20)));
         EXPECT_EQ(b.held(), 100u);
         ASSERT_EQ(log.lines().size(), 1u);
         EXPECT_NE(log.lines()[0].find("Message from TCP 192.0.2.7:40522 would pass the message budget of 1048576 "
                                       "bytes — closing connection"),
                   std::string::npos)
             << log.lines()[0];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.path(budget);
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(MessageBudgetTest, SmallMessagesNeverTouchTheBudget) {
  MessageBudget empty(0);
  MessageGuard guard(empty);
  EXPECT_TRUE(guard.moving(kAllowance / 2, kAllowance));
  EXPECT_TRUE(guard.moving(kAllowance, kAllowance));
  EXPECT_TRUE(guard.holding(kAllowance));
  EXPECT_FALSE(guard.holding(kAllowance + 1));
  EXPECT_TRUE(guard.in_message());
}

TEST(MessageBudgetTest, ALargeMessageCountsBothStoragesWhileItMoves) {
  MessageBudget budget(4 * kAllowance);
  MessageGuard guard(budget);
  ASSERT_TRUE(guard.holding(2 * kAllowance));
  EXPECT_FALSE(guard.moving(2 * kAllowance, 4 * kAllowance));  // 6 held while moving, 5 counted
  EXPECT_EQ(budget.held(), kAllowance);
  EXPECT_TRUE(guard.moving(2 * kAllowance, 3 * kAllowance));
  EXPECT_EQ(budget.held(), 4 * kAllowance);
  EXPECT_TRUE(guard.holding(3 * kAllowance));
  EXPECT_EQ(budget.held(), 2 * kAllowance);
}

TEST(MessageBudgetTest, ExactUnderConcurrency) {
  MessageBudget budget(64 * 1024);
  std::atomic<int> waiting{8};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &waiting, t] {
      // All start together, so that their shares overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      MessageGuard guard(budget);
      for (int i = 0; i < 20000; ++i) {
        guard.holding(kAllowance + static_cast<std::size_t>((i * 7919 + t) % 20000));
        EXPECT_LE(budget.held(), budget.limit());
        if (i % 3 == 0) guard.settle();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudgetTest, AMessageCountsUntilSettledAndItsReplyUntilWritten) {
  testing::LogCapture log("warn");
  MessageBudget budget(10 * kAllowance);
  MessageGuard guard(budget);
  guard.name_peer("UDS");
  ASSERT_TRUE(guard.holding(3 * kAllowance));
  guard.arrived();  // answered now: still held
  EXPECT_FALSE(guard.in_message());
  EXPECT_EQ(budget.held(), 2 * kAllowance);
  // A reply has an allowance of its own: a small one beside a large message
  // changes nothing, a large one counts beside it.
  EXPECT_TRUE(guard.replying(kAllowance));
  EXPECT_EQ(budget.held(), 2 * kAllowance);
  std::string reply(5 * kAllowance, 'r');
  ASSERT_TRUE(guard.replying(reply.capacity()));
  EXPECT_EQ(budget.held(), 2 * kAllowance + reply.capacity() - kAllowance);
  // Past the budget: refused with the budget's WARN, the share unchanged.
  EXPECT_FALSE(guard.replying(10 * kAllowance));
  EXPECT_EQ(budget.held(), 2 * kAllowance + reply.capacity() - kAllowance);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Message from UDS would pass the message budget of 40960 bytes — closing connection"),
            std::string::npos)
      << log.lines()[0];
  // Written: its room goes, and with it its share.
  release_reply_room(reply, &guard);
  EXPECT_TRUE(reply.empty());
  EXPECT_LE(reply.capacity(), kAllowance);
  EXPECT_EQ(budget.held(), 2 * kAllowance);
  // A message whose storage shrinks while kept (a frame's room let go).
  EXPECT_TRUE(guard.keeping(2 * kAllowance));
  EXPECT_EQ(budget.held(), kAllowance);
  guard.settle();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudgetTest, TheNextByteIsDueAtTheStallOrTheMessageDeadline) {
  using namespace std::chrono_literals;
  using Clock = MessageGuard::Clock;
  const Clock::time_point t0 = Clock::now();
  constexpr Clock::time_point never = MessageGuard::never();
  struct Case {
    const char* name;
    std::chrono::milliseconds stall, whole;
    std::chrono::milliseconds wait;  // when a later wait of the message begins, after its first at t0
    MessageGuard::ByteDue due;
    Clock::time_point next_message;  // due at the first wait of the next message, begun then too
  };
  const Case cases[] = {
      {"first wait: the stall deadline", 2000ms, 4000ms, 0ms, {t0 + 2000ms, false}, t0 + 2000ms},
      {"later: the stall deadline still first", 2000ms, 4000ms, 1500ms, {t0 + 3500ms, false}, t0 + 3500ms},
      {"later: the message deadline first", 2000ms, 4000ms, 3000ms, {t0 + 4000ms, true}, t0 + 5000ms},
      {"no message deadline", 2000ms, 0ms, 9000ms, {t0 + 11000ms, false}, t0 + 11000ms},
      {"no stall deadline", 0ms, 4000ms, 3000ms, {t0 + 4000ms, true}, t0 + 7000ms},
      {"neither", 0ms, 0ms, 3000ms, {never, false}, never},
  };
  MessageBudget budget(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageGuard guard(budget);
    guard.set_deadlines(c.stall, c.whole);
    ASSERT_TRUE(guard.holding(10));
    guard.next_byte_due(t0);
    const auto due = guard.next_byte_due(t0 + c.wait);
    EXPECT_EQ(due.at, c.due.at);
    EXPECT_EQ(due.whole, c.due.whole);
    guard.arrived();
    ASSERT_TRUE(guard.holding(10));
    EXPECT_EQ(guard.next_byte_due(t0 + c.wait).at, c.next_message);
  }
}

TEST(MessageBudgetTest, LineReaderCountsALineUntilTheNextBegins) {
  using S = LineReader::Status;
  using After = GuardedSource::After;
  const std::string big(300 * 1024, 'x');
  const std::string fits(kAllowance / 2, 's');
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::string> chunks;
    After after;
    S status;
    bool kept;  // the line's share while it is answered
  };
  const Case cases[] = {
      {"a large line within the budget", 1 << 20, {big.substr(0, 1000), big.substr(1000) + "\n"}, After::End, S::Line,
       true},
      {"a large line cut off by the end", 1 << 20, {big.substr(0, 1000), big.substr(1000)}, After::End, S::Line, true},
      {"a large line past the budget", 128 * 1024, {big, "\n"}, After::End, S::Failed, false},
      {"a small line, with no budget at all", 0, {fits.substr(0, 10), fits.substr(10) + "\n"}, After::End, S::Line,
       false},
      {"the source fails mid-line", 1 << 20, {big}, After::Fail, S::Failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(c.budget);
    GuardedSource source(budget, c.chunks, c.after);
    LineReader reader(source);
    std::string line;
    const auto outcome = run_here(reader.read_line(line, 8 << 20));
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == S::Failed && c.after == After::End) {
      EXPECT_EQ(outcome.error, std::make_error_code(std::errc::no_buffer_space));
    }
    EXPECT_FALSE(source.message_guard()->in_message());
    if (c.kept) {
      EXPECT_EQ(line, big);
      EXPECT_EQ(budget.held(), line.capacity() - kAllowance);
    } else {
      EXPECT_EQ(budget.held(), 0u);
    }
    if (c.status == S::Line) {
      // The next read lets the line's storage go, and its share.
      EXPECT_EQ(run_here(reader.read_line(line, 8 << 20)).status, S::End);
      EXPECT_EQ(budget.held(), 0u);
    }
  }
}

TEST(MessageBudgetTest, LineReaderGivesTheShareBackWhenCancelled) {
  MessageBudget budget(1 << 20);
  GuardedSource source(budget, {std::string(200 * 1024, 'x')}, GuardedSource::After::Hang);
  LineReader reader(source);
  std::string line;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, reader.read_line(line, 8 << 20), asio::detached);
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_GT(budget.held(), 0u);
  }  // the context goes with the read still waiting, as at shutdown
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace corvelin
