#pragma once
// Numbers from settings turned into durations without wrapping: a count too
// large for the target duration gives the largest one it can hold, so a huge
// timeout means "practically never" instead of a negative or tiny wait.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <ratio>
#include <utility>

namespace corvelin {

namespace detail {

template <class D>
constexpr D saturating_count(std::uint64_t count) {
  using Rep = typename D::rep;
  constexpr auto max = static_cast<std::uint64_t>(D::max().count());
  return D(static_cast<Rep>(count > max ? max : count));
}

}  // namespace detail

// `ms` milliseconds, at most std::chrono::milliseconds::max().
constexpr std::chrono::milliseconds saturating_millis(std::uint64_t ms) {
  return detail::saturating_count<std::chrono::milliseconds>(ms);
}

// `secs` seconds, at most std::chrono::seconds::max().
constexpr std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  return detail::saturating_count<std::chrono::seconds>(secs);
}

// `d` in the finer unit `To`, clamped to To's range instead of overflowing.
template <class To, std::integral Rep, class Period>
  requires(std::ratio_divide<Period, typename To::period>::den == 1)
constexpr To saturating_cast(std::chrono::duration<Rep, Period> d) {
  constexpr auto factor = std::ratio_divide<Period, typename To::period>::num;
  constexpr auto limit = To::max().count() / factor;
  if (std::cmp_greater(d.count(), limit)) return To::max();
  if (std::cmp_less(d.count(), -limit)) return To::min();
  return std::chrono::duration_cast<To>(d);
}

}  // namespace corvelin
