#pragma once
// Keeps a flood of refused requests from one remote source out of the audit
// log's ring: each source may have a number of its refusals written per
// second; the rest are counted and come out as one entry per source and
// second with the count. The table of sources is bounded, so a flood from
// many addresses cannot grow it without end. Not thread-safe: the audit log
// holds it under its own mutex.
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
  // Refusal entries of one source written per second; past it they are held.
  std::uint64_t per_second = 100;
  // Sources tracked at once; further sources in a second when all are busy
  // share one bucket, kOtherSources.
  std::size_t max_sources = 4096;
  // The clock the windows are read from; a test's fake clock plugs in here.
  RefusalClock::time_point (*now)() = &RefusalClock::now;
};

// The source under which refusals are counted once the table is full.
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

  // Windows are whole seconds of the clock, the same for every source, so
  // that all of a second's counts fall due together.
  static std::int64_t second_of(RefusalClock::time_point t);
  Window& window_of(std::string_view source, std::int64_t second);
  void drop_idle(std::int64_t second);

  RefusalLimit limit_;
  std::unordered_map<std::string, Window> sources_;
  // The earliest second with a count not yet taken; due once it is over.
  // INT64_MIN: no count waits.
  std::int64_t held_since_ = INT64_MIN;
  std::int64_t pruned_second_ = INT64_MIN;  // the last second drop_idle ran in
};

}  // namespace corvelin::core
