#pragma once
// A wall-clock instant as seconds and nanoseconds since the Unix epoch, with
// no 2262 limit. Seconds are negative for an instant before the epoch (a host
// with a wrong clock); such a time has no JSON form.
#include <cstdint>
#include <ctime>

namespace corvelin {

struct WallTime {
  std::int64_t secs = 0;    // may be negative: before the epoch
  std::uint32_t nanos = 0;  // 0..999'999'999, always counted forward

  static WallTime now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
  }

  bool before_epoch() const { return secs < 0; }

  // Whole microseconds since the epoch; 0 before it.
  std::uint64_t micros_since_epoch() const {
    if (before_epoch()) return 0;
    return static_cast<std::uint64_t>(secs) * 1'000'000u + nanos / 1000u;
  }

  friend bool operator==(const WallTime&, const WallTime&) = default;
};

}  // namespace corvelin
