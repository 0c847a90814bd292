#pragma once
// Keeps a flood of refused requests from remote sources out of the audit
// log's ring: each source may have a number of its refusals written in each
// second of the clock, and all sources together a larger number in any one
// second; the rest are counted and come out as summaries once the clock's
// second is over. A source that wrote its whole own allowance gets a summary
// of its own; everything else held in a second shares one, kOtherSources.
// So a second has at most total_per_second / per_second + 1 summaries,
// however many sources there are. The table of sources is bounded, so a
// flood from many addresses cannot grow it without end. Not thread-safe: the
// audit log holds it under its own mutex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvelin::core {

using RefusalClock = std::chrono::steady_clock;

struct RefusalLimit {
  // Refusal entries of one source written in a second of the clock; past it
  // they are held.
  std::uint64_t per_second = 100;
  // Refusal entries of all sources together written in any one second (a
  // sliding second: a burst at the turn of the clock's second cannot write
  // twice as many); past it they are held too.
  std::uint64_t total_per_second = 500;
  // Sources tracked at once; further sources in a second when all are busy
  // share one bucket, kOtherSources.
  std::size_t max_sources = 4096;
  // The clock the windows are read from; a test's fake clock plugs in here.
  RefusalClock::time_point (*now)() = &RefusalClock::now;
};

// The source under which refusals are counted that no source's own count
// takes: those of sources beyond a full table, and those held back for the
// total allowance from sources still within their own.
inline constexpr std::string_view kOtherSources = "*";

struct HeldRefusals {
  std::string source;
  std::uint64_t held = 0;
};

class RefusalLimiter {
 public:
  explicit RefusalLimiter(RefusalLimit limit) : limit_(limit) {}

  // Whether a refusal of `source` at `now` may be written; else it is counted.
  bool admit(std::string_view source, RefusalClock::time_point now);
  // Appends to `out` the counts of every second that has ended with refusals
  // held, one per source, and forgets them; also drops sources idle since an
  // earlier second. A single comparison when nothing is due.
  void take_due(RefusalClock::time_point now, std::vector<HeldRefusals>& out);

  RefusalClock::time_point now() const { return limit_.now(); }
  std::size_t tracked_sources() const { return sources_.size(); }

 private:
  struct Window {
    std::int64_t second = 0;  // which second the counts are of
    std::uint64_t written = 0;
    std::uint64_t held = 0;
  };

  // The times of the entries written in the last second, oldest first, in a
  // ring that grows (up to the total allowance) only as entries are written.
  struct RecentWrites {
    std::vector<RefusalClock::time_point> times;
    std::size_t head = 0;   // the oldest
    std::size_t count = 0;  // times in use from head on

    // How many were written in the second up to `now`.
    std::size_t within_second_of(RefusalClock::time_point now);
    void push(RefusalClock::time_point now, std::uint64_t bound);
  };

  // Windows are whole seconds of the clock, the same for every source, so
  // that all of a second's counts fall due together.
  static std::int64_t second_of(RefusalClock::time_point t);
  // A reading of the clock, never earlier than one seen before.
  RefusalClock::time_point in_order(RefusalClock::time_point now);
  Window& window_of(std::string_view source, std::int64_t second);
  // Counts one refusal held back in `second`: in `own` (the source's window,
  // if it has one) when that source wrote its whole allowance this second,
  // else in the shared bucket.
  void hold(Window* own, std::int64_t second);
  void drop_idle(std::int64_t second);

  RefusalLimit limit_;
  std::unordered_map<std::string, Window> sources_;
  RecentWrites recent_;
  RefusalClock::time_point latest_ = RefusalClock::time_point::min();  // the newest reading so far
  // The earliest second with a count not yet taken; due once it is over.
  // INT64_MIN: no count waits.
  std::int64_t held_since_ = INT64_MIN;
  std::int64_t pruned_second_ = INT64_MIN;  // the last second drop_idle ran in
};

}  // namespace corvelin::core
