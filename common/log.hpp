#pragma once
// The process-wide log facility: one line per event on standard output, with
// UTC timestamp, level, optional span, target, message and fields, written
// whole under the standard-output lock. Nothing is formatted for an event
// that the installed filter drops, and nothing is written before install().
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/log_filter.hpp"
#include "common/text_forms.hpp"

namespace corvelin::log {

// One field of an event; the value is already in its final text form.
struct Field {
  std::string_view name;
  std::string value;
};

// A field in display form, with control characters escaped so that a value
// from a peer cannot break the line. Floats take the project's display form.
template <class T>
Field display(std::string_view name, const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return Field{name, text::display_f64(static_cast<double>(v))};
  } else {
    return Field{name, text::escape_controls(fmt::format("{}", v))};
  }
}

// A text field in debug form: quoted, with escapes.
inline Field debug(std::string_view name, std::string_view text) { return Field{name, text::debug_str(text)}; }

template <class... F>
std::array<Field, sizeof...(F)> fields(F&&... f) {
  return {Field(std::forward<F>(f))...};
}

struct Settings {
  Filter filter;
  bool colour = true;
};

// Colour only when standard output is a terminal and NO_COLOR does not hold
// a non-empty UTF-8 value, so that a file or a pipe gets plain text; the
// filter from CORVELIN_LOG (a non-UTF-8 value counts as unset).
Settings settings_from_env();
// The same with the terminal question already answered.
Settings settings_from_env(bool stdout_is_terminal);

// Installs the process-wide subscriber. False when one is already installed.
bool install(Settings settings);

// Whether an event would be written. span_name is the name of the span the
// event happens inside (code inside a span passes it here and the formatted
// span to emit); empty outside any span.
bool enabled(Level level, std::string_view target, std::string_view span_name = {}) noexcept;

// Formats one line and writes it whole to standard output, if the filter lets
// it through. The message's control characters are escaped. `span` is an
// already formatted span such as `name{a=1}`, empty outside any span. A line
// that cannot be written is lost; the first such failure is reported once on
// standard error.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {},
          std::string_view span = {});

// The text of one line, newline included. Without a time the timestamp reads
// "<unknown time>".
std::string format_line(Level level, std::string_view target, std::string_view span, std::string_view message,
                        std::span<const Field> fields, bool colour,
                        std::optional<std::chrono::system_clock::time_point> now);

// A thread's lines of one event-loop turn, written together with one write.
// While one lives on a thread, a line below WARN is held back, and the first
// line of a batch calls `schedule_flush`, which must make the thread call
// flush_this_thread() once the handlers that are ready now have run; a line
// at WARN or above is written at once, after what is held and with it. The
// thread's other writes to standard output come after what it holds, a
// captured line (the tests' writer) is written at once, and a very long
// batch is written early. One per thread; it flushes when it ends.
class TurnLines {
 public:
  explicit TurnLines(std::move_only_function<void()> schedule_flush);
  ~TurnLines();
  TurnLines(const TurnLines&) = delete;
  TurnLines& operator=(const TurnLines&) = delete;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::span<const Field>, std::string_view);
  std::string held_;
  std::move_only_function<void()> schedule_flush_;
};

// Writes what the calling thread holds back, if anything.
void flush_this_thread();

// Test hooks: capture lines instead of writing them (an empty function writes
// to standard output again), and forget the installed subscriber, the
// capture and the reported write failure so that install() works again.
void set_writer_for_tests(std::function<void(std::string_view)> writer);
void reset_for_tests();

}  // namespace corvelin::log

// Logging macros: the format string is checked at compile time, and neither
// the message nor the fields are built unless the event is enabled.
#define CORVELIN_LOG_EVENT(level, target, fields_expr, ...)                                 \
  do {                                                                                      \
    if (::corvelin::log::enabled((level), (target))) {                                      \
      const auto& corvelin_log_fields_ = (fields_expr);                                     \
      ::corvelin::log::emit((level), (target), ::fmt::format(__VA_ARGS__),                  \
                            ::std::span<const ::corvelin::log::Field>(corvelin_log_fields_)); \
    }                                                                                       \
  } while (false)

#define CORVELIN_LOG_NO_FIELDS (::std::array<::corvelin::log::Field, 0>{})

#define LOG_ERROR(target, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Error, target, CORVELIN_LOG_NO_FIELDS, __VA_ARGS__)
#define LOG_WARN(target, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Warn, target, CORVELIN_LOG_NO_FIELDS, __VA_ARGS__)
#define LOG_INFO(target, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Info, target, CORVELIN_LOG_NO_FIELDS, __VA_ARGS__)
#define LOG_DEBUG(target, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Debug, target, CORVELIN_LOG_NO_FIELDS, __VA_ARGS__)
#define LOG_TRACE(target, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Trace, target, CORVELIN_LOG_NO_FIELDS, __VA_ARGS__)

#define LOG_ERROR_F(target, fields_expr, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Error, target, fields_expr, __VA_ARGS__)
#define LOG_WARN_F(target, fields_expr, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Warn, target, fields_expr, __VA_ARGS__)
#define LOG_INFO_F(target, fields_expr, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Info, target, fields_expr, __VA_ARGS__)
#define LOG_DEBUG_F(target, fields_expr, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Debug, target, fields_expr, __VA_ARGS__)
#define LOG_TRACE_F(target, fields_expr, ...) \
  CORVELIN_LOG_EVENT(::corvelin::log::Level::Trace, target, fields_expr, __VA_ARGS__)
