/*
 * Tests saturating conversions into std::chrono durations: unsigned counts clamp at the int64
 * maximum, and casts to a finer unit clamp at both ends instead of overflowing.
 */
#include "common/duration.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvelin {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Held as uint64 so kI64Max + 1 below does not overflow.
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(SaturatingDurationTest, CountsKeepTheirValueUntilTheRangeEnds) {
  struct Case {
    std::uint64_t count;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, 0}, {1, 1}, {5000, 5000}, {kI64Max, INT64_MAX}, {kI64Max + 1, INT64_MAX}, {UINT64_MAX, INT64_MAX},
  };
  for (const auto& [count, want] : cases) {
    EXPECT_EQ(saturating_millis(count).count(), want) << count;
    EXPECT_EQ(saturating_seconds(count).count(), want) << count;
  }
}

TEST(SaturatingDurationTest, CastToFinerUnitClampsAtBothEnds) {
  // The largest whole seconds whose millisecond count fits in int64; one more second must clamp to
  // milliseconds::max().
  constexpr std::int64_t kMaxWholeSecsInMs = INT64_MAX / 1000;
  EXPECT_EQ(saturating_cast<milliseconds>(seconds(0)), milliseconds(0));
  EXPECT_EQ(saturating_cast<milliseconds>(seconds(3)), milliseconds(3000));
  EXPECT_EQ(saturating_cast<milliseconds>(seconds(kMaxWholeSecsInMs)), milliseconds(kMaxWholeSecsInMs * 1000));
  EXPECT_EQ(saturating_cast<milliseconds>(seconds(kMaxWholeSecsInMs + 1)), milliseconds::max());
  EXPECT_EQ(saturating_cast<milliseconds>(seconds::max()), milliseconds::max());
  EXPECT_EQ(saturating_cast<milliseconds>(seconds(-2)), milliseconds(-2000));
  EXPECT_EQ(saturating_cast<milliseconds>(seconds::min()), milliseconds::min());
  // UINT64_MAX seconds first clamp to the int64 maximum of seconds, then clamp again on the cast
  // to nanoseconds.
  EXPECT_EQ(saturating_cast<nanoseconds>(saturating_seconds(UINT64_MAX)), nanoseconds::max());
  EXPECT_EQ(saturating_cast<nanoseconds>(milliseconds(7)), nanoseconds(7'000'000));
}

}  // namespace
}  // namespace corvelin
