// The frame reader counts its room against the source's message budget for
// as long as it holds it, and gives the share back on every path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/message_budget.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "support/guarded_source.hpp"
#include "support/task_runner.hpp"
#include "support/frame_bytes.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::testing::GuardedSource;
using corvelin::testing::run_here;
using After = GuardedSource::After;

const std::error_code kOverBudget = std::make_error_code(std::errc::no_buffer_space);

struct BudgetCase {
  const char* name;
  std::uint64_t budget;
  std::vector<std::string> chunks;
  After after;
  std::optional<FrameError::Kind> error;  // none: the frame is read
  std::error_code io = {};
};

std::vector<BudgetCase> budget_cases() {
  const std::string big = testing::frame(std::string(1 << 20, 'b'));
  const std::string small = testing::frame(std::string(kMessageAllowanceBytes - kFrameHeaderBytes, 's'));
  return {
      {"a large frame within the budget", 4 << 20, {big.substr(0, 3000), big.substr(3000)}, After::End, std::nullopt},
      {"a large frame past the budget", 256 * 1024, {big}, After::End, FrameError::Kind::Io, kOverBudget},
      {"a small frame, with no budget at all", 0, {small.substr(0, 10), small.substr(10)}, After::End, std::nullopt},
      {"the source fails mid-frame", 4 << 20, {big.substr(0, 500 * 1024)}, After::Fail, FrameError::Kind::Io,
       asio::error::connection_reset},
      {"the input ends mid-frame", 4 << 20, {big.substr(0, 500 * 1024)}, After::End,
       FrameError::Kind::TruncatedPayload},
  };
}

// A frame handed out keeps its room's share until the room goes; a frame
// given up keeps it while the buffer holds its bytes, and never past the
// budget; either way nothing is awaited any more.
TEST(MessageBudgetFramingTest, FrameBufferGivesTheShareBackOnEveryPath) {
  for (const auto& c : budget_cases()) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(c.budget);
    GuardedSource source(budget, c.chunks, c.after);
    {
      FrameBuffer frames(source, kZarnMaxFrameBytes);
      const auto frame = run_here(frames.next());
      EXPECT_FALSE(source.message_guard()->in_message());
      const std::size_t room = frames.capacity();
      const std::size_t counted = room > kConnectionAllowanceBytes ? room - kConnectionAllowanceBytes : 0;
      EXPECT_LE(budget.held(), budget.limit());
      if (c.error) {
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error().kind, *c.error);
        if (c.io) {
          EXPECT_EQ(frame.error().io, c.io);
        }
        if (!c.io || c.io != kOverBudget) {
          EXPECT_EQ(budget.held(), counted);
        }
        continue;
      }
      ASSERT_TRUE(frame.has_value()) << frame.error().io.message();
      EXPECT_EQ(budget.held(), counted);
      frames.release_room();
      EXPECT_EQ(budget.held(), 0u);
    }
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(MessageBudgetFramingTest, CancelledMidFrameGivesTheShareBack) {
  MessageBudget budget(4 << 20);
  const std::string big = testing::frame(std::string(1 << 20, 'b'));
  GuardedSource source(budget, {big.substr(0, 600 * 1024)}, After::Hang);
  {
    FrameBuffer frames(source, kZarnMaxFrameBytes);
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, frames.next(), asio::detached);
      ctx.run_for(std::chrono::milliseconds(50));
      EXPECT_GT(budget.held(), 0u);
      EXPECT_TRUE(source.message_guard()->in_message());
    }  // the context goes with the read still waiting, as at shutdown
    EXPECT_FALSE(source.message_guard()->in_message());
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudgetFramingTest, ALargeFramesRoomGoesOnceHandedOut) {
  MessageBudget budget(64 << 20);
  const std::string big = testing::frame(std::string(16 << 20, 'b'));
  GuardedSource source(budget, {big, testing::frame("next")});
  FrameBuffer frames(source, kZarnMaxFrameBytes, 1024);
  const auto frame = run_here(frames.next());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 16u << 20);
  // Grown straight to what the frame needs, never to twice that.
  EXPECT_LE(frames.capacity(), big.size() + FrameBuffer::kInitialBytes);
  frames.release_room();
  EXPECT_LE(frames.capacity(), 1024u);
  const auto next = run_here(frames.next());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "next");
}

}  // namespace
}  // namespace corvelin::ipc
