#include "common/log_limit.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/text_forms.hpp"

namespace corvelin::log {

namespace {

// The window word: 40 bits of start time in milliseconds (34 years of a
// monotonic clock), 24 bits of count. A count that reaches the top stays
// there: past 16 million repeats in one second the summary is a lower bound.
constexpr int kCountBits = 24;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
constexpr std::uint64_t kStartMask = (std::uint64_t{1} << (64 - kCountBits)) - 1;

constinit LimiterRegistry g_registry;

std::int64_t to_ms(LimitClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::uint64_t pack(std::int64_t start_ms, std::uint64_t count) {
  return (static_cast<std::uint64_t>(start_ms) & kStartMask) << kCountBits | count;
}
std::uint64_t count_of(std::uint64_t word) { return word & kCountMask; }
// Time since the window's start, taken within the start's 40 bits so that a
// clock past them still works.
std::int64_t elapsed_ms(std::uint64_t word, std::int64_t now_ms) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now_ms) - (word >> kCountBits)) & kStartMask);
}
bool ended(std::uint64_t word, std::int64_t now_ms, std::int64_t window_ms) {
  return elapsed_ms(word, now_ms) >= window_ms;
}
// When the word's summary falls due, on the caller's clock.
std::int64_t due_of(std::uint64_t word, std::int64_t now_ms, std::int64_t window_ms) {
  return now_ms - elapsed_ms(word, now_ms) + window_ms;
}

std::string window_words(std::int64_t window_ms) {
  if (window_ms == 1000) return "second";
  if (window_ms == 60000) return "minute";
  return fmt::format("{} ms", window_ms);
}

}  // namespace

LimiterRegistry& limiter_registry() noexcept { return g_registry; }

void LimiterRegistry::join(RepeatLimiter& site) noexcept {
  RepeatLimiter* head = head_.load(std::memory_order_relaxed);
  do {
    site.next_ = head;
  } while (!head_.compare_exchange_weak(head, &site, std::memory_order_release, std::memory_order_relaxed));
}

void LimiterRegistry::due_at(std::int64_t ms) noexcept {
  std::int64_t due = due_ms_.load(std::memory_order_relaxed);
  while (ms < due && !due_ms_.compare_exchange_weak(due, ms, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

std::optional<LimitClock::time_point> LimiterRegistry::flush(LimitClock::time_point now) {
  const std::int64_t now_ms = to_ms(now);
  // Taken before the walk: a site whose first repeat comes during it sets
  // its own due time again.
  due_ms_.exchange(kNothingDue, std::memory_order_acq_rel);
  for (RepeatLimiter* site = head_.load(std::memory_order_acquire); site != nullptr; site = site->next_) {
    if (const auto due = site->flush(now_ms)) due_at(*due);
  }
  const std::int64_t due = due_ms_.load(std::memory_order_acquire);
  if (due == kNothingDue) return std::nullopt;
  return LimitClock::time_point(std::chrono::duration_cast<LimitClock::duration>(std::chrono::milliseconds(due)));
}

void LimiterRegistry::flush_if_due() {
  if (due_ms_.load(std::memory_order_acquire) == kNothingDue) return;
  flush_if_due(LimitClock::now());
}

void LimiterRegistry::flush_if_due(LimitClock::time_point now) {
  if (due_ms_.load(std::memory_order_acquire) > to_ms(now)) return;
  flush(now);
}

RepeatLimiter::RepeatLimiter(LimiterRegistry& registry, Level level, std::string_view target,
                             std::string_view format, std::uint32_t burst, std::chrono::milliseconds window,
                             Renew renew) noexcept
    : registry_(registry),
      level_(level),
      target_(target),
      format_(format),
      burst_(burst),
      window_ms_(std::max<std::int64_t>(window.count(), 1)),
      renew_(renew) {
  registry_.join(*this);
}

bool RepeatLimiter::admit(LimitClock::time_point now) {
  const std::int64_t now_ms = to_ms(now);
  std::uint64_t word = window_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t count = count_of(word);
    const bool window_over = count != 0 && ended(word, now_ms, window_ms_);
    const bool held = renew_ == Renew::UntilReleased && count >= burst_;
    if (count == 0 || (window_over && !held)) {
      // Only the thread whose exchange succeeds reports the old window.
      if (window_.compare_exchange_weak(word, pack(now_ms, 1), std::memory_order_acq_rel)) {
        if (count > burst_) write_summary(count - burst_);
        return true;
      }
      continue;
    }
    if (window_over) {
      // A held run goes on in a new window whose burst is already spent.
      if (window_.compare_exchange_weak(word, pack(now_ms, std::uint64_t{burst_} + 1), std::memory_order_acq_rel)) {
        if (count > burst_) write_summary(count - burst_);
        registry_.due_at(now_ms + window_ms_);
        return false;
      }
      continue;
    }
    const std::uint64_t next = std::min(count + 1, kCountMask);
    if (window_.compare_exchange_weak(word, (word & ~kCountMask) | next, std::memory_order_acq_rel)) {
      if (count == burst_) registry_.due_at(due_of(word, now_ms, window_ms_));
      return count < burst_;
    }
  }
}

std::optional<std::int64_t> RepeatLimiter::flush(std::int64_t now_ms) {
  std::uint64_t word = window_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t count = count_of(word);
    if (count <= burst_) return std::nullopt;
    if (!ended(word, now_ms, window_ms_)) return due_of(word, now_ms, window_ms_);
    // A held run stays held: its next repeat is counted, not written.
    const std::uint64_t after = renew_ == Renew::UntilReleased ? pack(now_ms, burst_) : 0;
    if (window_.compare_exchange_weak(word, after, std::memory_order_acq_rel)) {
      write_summary(count - burst_);
      return std::nullopt;
    }
  }
}

void RepeatLimiter::release() {
  const std::uint64_t count = count_of(window_.exchange(0, std::memory_order_acq_rel));
  if (count > burst_) write_summary(count - burst_);
}

void RepeatLimiter::write_summary(std::uint64_t suppressed) const {
  if (!enabled(level_, target_)) return;
  emit(level_, target_,
       fmt::format("Suppressed {} repeats of {} in the last {}", suppressed, text::debug_str(format_),
                   window_words(window_ms_)));
}

Task<void> run_summary_flusher() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = LimitClock::now();
    const auto due = limiter_registry().flush(now);
    timer.expires_at(std::min(due.value_or(now + kRepeatWindow), now + kRepeatWindow));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace corvelin::log
