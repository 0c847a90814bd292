#include "common/message_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/charged_buffer.hpp"
#include "common/charged_value.hpp"
#include "common/line_reader.hpp"
#include "common/memory_return.hpp"
#include "support/budget_charge_access.hpp"
#include "support/guarded_source.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin {
namespace {

using corvelin::testing::GuardedSource;
using Charge = corvelin::BudgetChargeAccess;
using corvelin::testing::run_here;
constexpr std::size_t kAllowance = kMessageAllowanceBytes;

TEST(MessageBudgetTest, EveryPathGivesTheShareBack) {
  MessageBudget budget(1 << 20);
  constexpr std::size_t kFree = kConnectionAllowanceBytes;
  struct Case {
    const char* name;
    void (*path)(MessageBudget&);
  };
  const Case cases[] = {
      {"a charge grows, shrinks and goes", [](MessageBudget& b) {
         MessageGuard share(b);
         BudgetCharge charge(&share);
         ASSERT_TRUE(Charge::hold(charge, kFree + 1000));
         ASSERT_TRUE(Charge::hold(charge, kFree + 5000));
         EXPECT_EQ(b.held(), 5000u);
         Charge::shrink_to(charge, kFree + 10);
         EXPECT_EQ(b.held(), 10u);
         Charge::release(charge);
         EXPECT_EQ(b.held(), 0u);
         EXPECT_EQ(share.held(), 0u);
       }},
      {"connection closed holding", [](MessageBudget& b) {
         MessageGuard share(b);
         BudgetCharge charge(&share);
         ASSERT_TRUE(Charge::hold(charge, kFree + 7000));
       }},
      {"charges of one connection share its allowance", [](MessageBudget& b) {
         MessageGuard share(b);
         BudgetCharge line(&share);
         BudgetCharge parsed(&share);
         ASSERT_TRUE(Charge::hold(line, kFree / 2));
         ASSERT_TRUE(Charge::hold(parsed, kFree / 2));
         EXPECT_EQ(b.held(), 0u);
         ASSERT_TRUE(Charge::hold(parsed, kFree / 2 + 300));
         EXPECT_EQ(b.held(), 300u);
         Charge::release(line);
         EXPECT_EQ(b.held(), 0u);
       }},
      {"moved, then gone", [](MessageBudget& b) {
         MessageGuard share(b);
         BudgetCharge first(&share);
         ASSERT_TRUE(Charge::hold(first, kFree + 300));
         BudgetCharge second(std::move(first));
         EXPECT_EQ(b.held(), 300u);
         Charge::release(first);  // holds nothing any more
         EXPECT_EQ(b.held(), 300u);
         BudgetCharge third(&share);
         ASSERT_TRUE(Charge::hold(third, 20));
         third = std::move(second);  // gives back its own first
         EXPECT_EQ(b.held(), 300u);
       }},
      {"refused, charge unchanged", [](MessageBudget& b) {
         testing::LogCapture log("warn");
         MessageGuard share(b);
         share.name_peer("TCP 192.0.2.7:40522");
         BudgetCharge charge(&share);
         ASSERT_TRUE(Charge::hold(charge, kFree + 100));
         EXPECT_FALSE(Charge::hold(charge, kFree + (2 << 20)));
         EXPECT_EQ(charge.bytes(), kFree + 100);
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

TEST(MessageBudgetTest, WhatAConnectionHoldsWithinItsAllowanceNeverTouchesTheBudget) {
  MessageBudget empty(0);
  MessageGuard share(empty);
  BudgetCharge a(&share);
  BudgetCharge b(&share);
  EXPECT_TRUE(Charge::room_for(a, kAllowance / 4, kAllowance / 2));
  EXPECT_TRUE(Charge::hold(a, kAllowance));
  EXPECT_TRUE(Charge::hold(b, kConnectionAllowanceBytes - kAllowance));
  EXPECT_FALSE(Charge::hold(b, kConnectionAllowanceBytes - kAllowance + 1));
  BudgetCharge none;  // without a share: counts nothing, refuses nothing
  EXPECT_TRUE(Charge::hold(none, std::size_t{1} << 40));
}

TEST(MessageBudgetTest, AConnectionMovesToAnotherBudgetOnlyWhileItsChargesHoldNothing) {
  MessageBudget first(1 << 20);
  MessageBudget second(1 << 20);
  MessageGuard share(first);
  {
    BudgetCharge charge(&share);
    ASSERT_TRUE(Charge::hold(charge, kConnectionAllowanceBytes + 100));
    EXPECT_THROW(MessageGuardAccess::count_against(share, second), std::logic_error);
  }
  EXPECT_EQ(first.held(), 0u);  // the charge went back where it was taken
  MessageGuardAccess::count_against(share, second);
  BudgetCharge charge(&share);
  ASSERT_TRUE(Charge::hold(charge, kConnectionAllowanceBytes + 100));
  EXPECT_EQ(first.held(), 0u);
  EXPECT_EQ(second.held(), 100u);
}

TEST(MessageBudgetTest, StorageThatGrowsIsCountedTwiceWhileItMoves) {
  MessageBudget budget(4 * kAllowance);
  MessageGuard share(budget);
  BudgetCharge charge(&share);
  ASSERT_TRUE(Charge::hold(charge, 3 * kAllowance));
  // 3 grown to 6 (doubled): 9 held while moving, 7 counted.
  EXPECT_FALSE(Charge::room_for(charge, 3 * kAllowance, 4 * kAllowance));
  EXPECT_EQ(budget.held(), kAllowance);
  // Storage that fits moves nowhere.
  EXPECT_TRUE(Charge::room_for(charge, 3 * kAllowance, 2 * kAllowance));
  EXPECT_EQ(budget.held(), kAllowance);
  EXPECT_EQ(grown_room(3 * kAllowance, 4 * kAllowance), 6 * kAllowance);
  EXPECT_EQ(grown_room(kAllowance, 5 * kAllowance), 5 * kAllowance);
  // Within the budget: both held while moving, then the new alone.
  ASSERT_TRUE(Charge::hold(charge, kAllowance));
  EXPECT_TRUE(Charge::room_for(charge, kAllowance, 2 * kAllowance));
  EXPECT_EQ(budget.held(), kAllowance);
  Charge::shrink_to(charge, 2 * kAllowance);
  EXPECT_EQ(budget.held(), 0u);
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
      MessageGuard share(budget);
      BudgetCharge charge(&share);
      for (int i = 0; i < 20000; ++i) {
        (void)Charge::hold(charge, kConnectionAllowanceBytes + static_cast<std::size_t>((i * 7919 + t) % 20000));
        EXPECT_LE(budget.held(), budget.limit());
        if (i % 3 == 0) Charge::release(charge);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudgetTest, AWrittenReplyLetsItsRoomGo) {
  MessageBudget budget(1 << 20);
  MessageGuard share(budget);
  ChargedBuffer reply(&share);
  ASSERT_TRUE(reply.append(std::string(5 * kAllowance, 'r')));
  ASSERT_GT(budget.held(), 0u);
  reply.reset();
  EXPECT_TRUE(reply.empty());
  EXPECT_LE(reply.capacity(), kAllowance);
  EXPECT_EQ(reply.charged(), reply.capacity());
  EXPECT_EQ(budget.held(), 0u);
  // A small buffer keeps its room, and its charge.
  ChargedBuffer small(&share);
  ASSERT_TRUE(small.append(std::string(100, 's')));
  const std::size_t room = small.capacity();
  small.reset();
  EXPECT_EQ(small.capacity(), room);
  EXPECT_EQ(small.charged(), room);
}

// Whatever a charged type is moved from, the storage it holds afterwards is
// the storage its charge counts: a large one that takes a short one's place
// lets its own storage go with its own charge.
TEST(MessageBudgetTest, MovingIntoAChargedTypeKeepsTheChargeWithTheStorage) {
  MessageBudget budget(64 << 20);
  MessageGuard share(budget);
  const std::string large_text(8 << 20, 'l');
  {
    ChargedBuffer large(&share);
    ASSERT_TRUE(large.append(large_text));
    ChargedBuffer short_one(&share);
    ASSERT_TRUE(short_one.append("s"));
    large = std::move(short_one);
    EXPECT_EQ(large.view(), "s");
    EXPECT_LE(large.capacity(), kAllowance);
    EXPECT_EQ(share.held(), large.charged());
    // It grows again, charged, from what it kept.
    ASSERT_TRUE(large.append(std::string(4 * kAllowance, 'x')));
    EXPECT_EQ(large.charged(), large.capacity());
    EXPECT_EQ(share.held(), large.charged());
  }
  EXPECT_EQ(share.held(), 0u);
  {
    auto large = Charged<std::string>::kept(large_text, &share);
    auto short_one = Charged<std::string>::kept(std::string("s"), &share);
    ASSERT_TRUE(large && short_one);
    *large = std::move(*short_one);
    EXPECT_EQ(**large, "s");
    EXPECT_LE((*large)->capacity(), kAllowance);
    EXPECT_EQ(share.held(), large->charged());
  }
  EXPECT_EQ(share.held(), 0u);
}

// A large charge given back while the budget is more than half taken asks
// for freed memory to go back to the system, which a thread of its own does,
// not the thread that gave the charge back; with the budget mostly free, the
// thread's pools keep it for its next message.
TEST(MessageBudgetTest, ALargePieceGoneUnderPressureIsReturnedOffTheGivingThread) {
  constexpr std::size_t kLarge = kReturnedToSystemBytes;
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool returned;
  };
  ASSERT_TRUE(start_memory_return());  // as the server does at its start
  const Case cases[] = {
      {"the budget mostly free", 8 * kLarge, false},
      {"the budget more than half taken", kLarge + kLarge / 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any return asked by an earlier case has run.
    std::this_thread::sleep_for(2 * kMemoryReturnInterval);
    const std::uint64_t before = memory_returns().runs;
    MessageBudget budget(c.limit);
    MessageGuard share(budget);
    BudgetCharge charge(&share);
    ASSERT_TRUE(Charge::hold(charge, kLarge + kConnectionAllowanceBytes));
    const auto began = std::chrono::steady_clock::now();
    Charge::release(charge);
    // Giving back never waits for the return.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5));
    std::this_thread::sleep_for(3 * kMemoryReturnInterval);
    EXPECT_EQ(memory_returns().runs > before, c.returned);
  }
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
    guard.awaiting();
    guard.next_byte_due(t0);
    const auto due = guard.next_byte_due(t0 + c.wait);
    EXPECT_EQ(due.at, c.due.at);
    EXPECT_EQ(due.whole, c.due.whole);
    guard.arrived();
    EXPECT_FALSE(guard.in_message());
    guard.awaiting();
    EXPECT_EQ(guard.next_byte_due(t0 + c.wait).at, c.next_message);
  }
}

// A reply's writes may each wait the stall deadline, and together the
// message deadline; what the server spends between them is not counted,
// and the next reply starts from nothing.
TEST(MessageBudgetTest, RoomForAReplyIsDueAtTheStallOrWhenItsWaitsReachTheDeadline) {
  using namespace std::chrono_literals;
  using Clock = MessageGuard::Clock;
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::chrono::milliseconds stall, whole;
    std::vector<std::chrono::milliseconds> waited;  // the reply's earlier waits
    MessageGuard::ByteDue due;                     // for a write that begins waiting at t0
  };
  const Case cases[] = {
      {"first wait: the stall deadline", 2000ms, 4000ms, {}, {t0 + 2000ms, false}},
      {"waits so far leave more than a stall", 2000ms, 4000ms, {1500ms}, {t0 + 2000ms, false}},
      {"waits so far leave less than a stall", 2000ms, 4000ms, {1500ms, 1500ms}, {t0 + 1000ms, true}},
      {"the waits already took it all", 2000ms, 4000ms, {1900ms, 1900ms, 1900ms}, {t0, true}},
      {"no message deadline", 2000ms, 0ms, {1900ms, 1900ms, 1900ms}, {t0 + 2000ms, false}},
      {"no stall deadline", 0ms, 4000ms, {3000ms}, {t0 + 1000ms, true}},
      {"neither", 0ms, 0ms, {3000ms}, {MessageGuard::never(), false}},
  };
  MessageBudget budget(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageGuard guard(budget);
    guard.set_deadlines(c.stall, c.whole);
    for (const auto w : c.waited) guard.waited_for_room(w);
    const auto due = guard.room_due(t0);
    EXPECT_EQ(due.at, c.due.at);
    EXPECT_EQ(due.whole, c.due.whole);
    guard.reply_written();
    EXPECT_EQ(guard.room_due(t0).at, c.stall.count() > 0 ? t0 + c.stall : (c.whole.count() > 0 ? t0 + c.whole : MessageGuard::never()));
  }
}

TEST(MessageBudgetTest, LineReaderCountsALineUntilTheNextBegins) {
  using S = LineReader::Status;
  using After = GuardedSource::After;
  const std::string big(300 * 1024, 'x');
  // What one read of the reader's small buffer takes: no larger buffer,
  // nothing counted.
  const std::string fits(LineReader::kSmallBufferSize - 100, 's');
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
      {"a line past the budget at its first growth", 1 << 10, {big}, After::End, S::Failed, false},
      {"the source fails mid-line", 1 << 20, {big}, After::Fail, S::Failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(c.budget);
    GuardedSource source(budget, c.chunks, c.after);
    LineReader reader(source);
    const auto outcome = run_here(reader.read_line(8 << 20));
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == S::Failed && c.after == After::End) {
      EXPECT_EQ(outcome.error, std::make_error_code(std::errc::no_buffer_space));
    }
    EXPECT_FALSE(source.message_guard()->in_message());
    if (c.kept) {
      EXPECT_EQ(reader.line(), big);
      // The line, and the read buffer the reader holds until the next line.
      const std::size_t buffer = reader.holds_large_buffer() ? LineReader::kBufferSize : 0;
      EXPECT_EQ(budget.held(), reader.line_room() + buffer - kConnectionAllowanceBytes);
    } else {
      EXPECT_EQ(budget.held(), 0u);
    }
    if (c.status == S::Line) {
      // The next read lets the line's storage go, and its share.
      EXPECT_EQ(run_here(reader.read_line(8 << 20)).status, S::End);
      EXPECT_EQ(budget.held(), 0u);
    }
  }
}

TEST(MessageBudgetTest, LineReaderGivesTheShareBackWhenCancelled) {
  MessageBudget budget(1 << 20);
  GuardedSource source(budget, {std::string(200 * 1024, 'x')}, GuardedSource::After::Hang);
  LineReader reader(source);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, reader.read_line(8 << 20), asio::detached);
    ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_GT(budget.held(), 0u);
  }  // the context goes with the read still waiting, as at shutdown
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace corvelin
