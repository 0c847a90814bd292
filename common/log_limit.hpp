#pragma once
// Bounds what one log call site can write, however fast a peer triggers it:
// past a burst of lines within a second its repeats are counted instead of
// formatted and written, and the count comes out once that second is over as
// one summary line at the site's level and target. One atomic word per site.
// A site may also take a longer window and keep counting until released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "common/log.hpp"

namespace corvelin::log {

using LimitClock = std::chrono::steady_clock;

// Lines a site may write within one window before its repeats are suppressed.
inline constexpr std::uint32_t kRepeatBurst = 100;
inline constexpr std::chrono::milliseconds kRepeatWindow{1000};

class RepeatLimiter;

// The sites whose summaries a flush writes. Sites join once and stay for the
// registry's life (the logging macros' sites live in static storage).
class LimiterRegistry {
 public:
  constexpr LimiterRegistry() = default;
  LimiterRegistry(const LimiterRegistry&) = delete;
  LimiterRegistry& operator=(const LimiterRegistry&) = delete;

  // Writes the summary of every site whose window has ended with repeats
  // suppressed; the time the next summary falls due, nothing when none is
  // pending.
  std::optional<LimitClock::time_point> flush(LimitClock::time_point now);
  // flush(), only when a summary is due: a single atomic load otherwise.
  void flush_if_due();
  void flush_if_due(LimitClock::time_point now);

 private:
  friend class RepeatLimiter;
  static constexpr std::int64_t kNothingDue = INT64_MAX;

  void join(RepeatLimiter& site) noexcept;
  void due_at(std::int64_t ms) noexcept;

  std::atomic<RepeatLimiter*> head_{nullptr};      // pushed by CAS, never popped
  std::atomic<std::int64_t> due_ms_{kNothingDue};  // earliest pending summary
};

// The registry of the logging macros' sites; every log line flushes the
// summaries that are due, and run_summary_flusher() writes them when no
// further line comes.
LimiterRegistry& limiter_registry() noexcept;

// One call site. `target` and `format` must outlive it (the macros pass a
// constant and a literal); the summary quotes `format`:
// Suppressed 250 repeats of "Unknown type 0x{:02x}" in the last second
// (a one-minute window says "in the last minute").
class RepeatLimiter {
 public:
  // What happens once the burst is spent: the next window grants a new burst
  // (PerWindow), or the site keeps counting, window after window, until
  // release() (UntilReleased: a failure that repeats unchanged is written
  // once, then only counted).
  enum class Renew : std::uint8_t { PerWindow, UntilReleased };

  RepeatLimiter(LimiterRegistry& registry, Level level, std::string_view target, std::string_view format,
                std::uint32_t burst = kRepeatBurst, std::chrono::milliseconds window = kRepeatWindow,
                Renew renew = Renew::PerWindow) noexcept;
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Whether a line at `now` may be written. The first line of a new window
  // writes the summary of the previous one first, when it suppressed any.
  bool admit(LimitClock::time_point now);

  // Ends the current run: its suppressed repeats, if any, are written now,
  // and the next line is admitted as the first of a new run.
  void release();

 private:
  friend class LimiterRegistry;

  // Writes this site's summary if its window has ended with repeats
  // suppressed; else when it will be due, nothing when there is none.
  std::optional<std::int64_t> flush(std::int64_t now_ms);
  void write_summary(std::uint64_t suppressed) const;

  LimiterRegistry& registry_;
  const Level level_;
  const std::string_view target_;
  const std::string_view format_;
  const std::uint32_t burst_;
  const std::int64_t window_ms_;
  const Renew renew_;
  // The window's start in milliseconds (high bits) and the lines counted in
  // it, written or not (low bits); a count of zero is an idle site. One word
  // so that a window's count and its roll-over change together.
  std::atomic<std::uint64_t> window_{0};
  RepeatLimiter* next_ = nullptr;  // set once before the site is published
};

// Writes due summaries until cancelled: at each one's due time, and at least
// once a second. The server runs it beside its background tasks.
Task<void> run_summary_flusher();

}  // namespace corvelin::log

// A WARN (or other level) that an outside peer can trigger per connection or
// per request: written like LOG_WARN up to the burst, then summarised. "The
// same line" is the same call site; inside a template each instantiation is a
// site of its own, so such lines belong in a plain function.
#define CORVELIN_LOG_EVENT_LIMITED(level, target, fields_expr, message_format, ...)                         \
  do {                                                                                                    \
    if (::corvelin::log::enabled((level), (target))) {                                                    \
      static ::corvelin::log::RepeatLimiter corvelin_log_site_(::corvelin::log::limiter_registry(), (level), \
                                                               (target), (message_format));               \
      if (corvelin_log_site_.admit(::corvelin::log::LimitClock::now())) {                                 \
        const auto& corvelin_log_fields_ = (fields_expr);                                                 \
        ::corvelin::log::emit((level), (target), ::fmt::format(message_format __VA_OPT__(, ) __VA_ARGS__), \
                              ::std::span<const ::corvelin::log::Field>(corvelin_log_fields_));           \
      }                                                                                                   \
    }                                                                                                     \
  } while (false)

#define LOG_WARN_LIMITED(target, message_format, ...)                                      \
  CORVELIN_LOG_EVENT_LIMITED(::corvelin::log::Level::Warn, target, CORVELIN_LOG_NO_FIELDS, \
                             message_format __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN_F_LIMITED(target, fields_expr, message_format, ...)            \
  CORVELIN_LOG_EVENT_LIMITED(::corvelin::log::Level::Warn, target, fields_expr, \
                             message_format __VA_OPT__(, ) __VA_ARGS__)
