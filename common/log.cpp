#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "common/env.hpp"
#include "common/log_limit.hpp"
#include "common/stdout.hpp"

namespace corvelin::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

struct State {
  Settings settings;
};

// The installed subscriber. Published once and never changed, so readers on
// any thread load it without a lock.
std::atomic<const State*> g_state{nullptr};

// Every state ever published, kept alive for the life of the process so that
// a reader still holding a pointer after reset_for_tests() stays safe.
struct Published {
  std::mutex mutex;
  std::vector<std::unique_ptr<State>> states;  // guarded by mutex
};
Published& published() {
  static Published p;
  return p;
}

// The capture hook of the tests; g_capturing lets the hot path skip the lock.
struct Capture {
  std::mutex mutex;
  std::function<void(std::string_view)> writer;  // guarded by mutex
};
Capture& capture() {
  static Capture c;
  return c;
}
std::atomic<bool> g_capturing{false};

std::atomic<bool> g_write_failure_reported{false};

struct LevelStyle {
  std::string_view word;
  std::string_view colour;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Error: return {"ERROR", "\x1b[31m"};
    case Level::Warn: return {" WARN", "\x1b[33m"};
    case Level::Info: return {" INFO", "\x1b[32m"};
    case Level::Debug: return {"DEBUG", "\x1b[34m"};
    case Level::Trace: return {"TRACE", "\x1b[35m"};
  }
  return {"TRACE", "\x1b[35m"};
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

// The text up to the seconds changes once a second: each thread keeps the
// last one it formatted and adds only the microseconds. Kept in a fixed
// buffer: a per-thread object with a destructor would make the C library
// allocate to register it at the thread's first line, which under memory
// exhaustion aborts the process.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  struct Second {
    std::optional<sys_seconds> at;
    char text[32];  // "YYYY-MM-DDTHH:MM:SS." (a year past 9999 is longer, never cut)
    std::size_t size;
  };
  static_assert(std::is_trivially_destructible_v<Second>);
  thread_local Second second{};
  const auto micros = floor<microseconds>(now);
  const auto whole = floor<seconds>(micros);
  if (second.at != whole) {
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss time{whole - day};
    second.size = fmt::format_to_n(second.text, sizeof second.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                                   time.seconds().count())
                      .size;
    second.at = whole;
  }
  out.append(second.text, std::min(second.size, sizeof second.text));
  char digits[7];
  auto fraction = static_cast<unsigned>((micros - whole).count());
  for (int d = 5; d >= 0; --d) {
    digits[d] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, sizeof digits);
}

// `name{fields}`: the name in bold, the rest as it is.
void append_span(std::string& out, std::string_view span, bool colour) {
  const auto brace = span.find('{');
  const auto name = span.substr(0, brace);
  std::string escaped_name = text::escape_controls(name);
  append_styled(out, kBold, escaped_name, colour);
  if (brace != std::string_view::npos) text::append_escaped_controls(out, span.substr(brace));
  out += ": ";
}

std::string_view span_name_of(std::string_view span) { return span.substr(0, span.find('{')); }

void report_write_failure(int err) {
  if (g_write_failure_reported.exchange(true)) return;
  const std::string cause = std::error_code(err, std::generic_category()).message();
  write_stderr(fmt::format("log: cannot write to standard output ({}); log lines are being lost\n", cause));
}

void write_line(std::string_view line) {
  if (g_capturing.load(std::memory_order_acquire)) {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    if (c.writer) {
      c.writer(line);
      return;
    }
  }
  if (!write_stdout(line)) report_write_failure(errno);
}

// A batch longer than this is written before its turn ends, so that a turn
// that logs a great deal keeps its buffer small.
constexpr std::size_t kHeldMax = 64 * 1024;

thread_local TurnLines* t_turn = nullptr;

void write_held() {
  if (!write_held_stdout()) report_write_failure(errno);
}

void append_line(std::string& out, Level level, std::string_view target, std::string_view span,
                 std::string_view message, std::span<const Field> fields, bool colour,
                 std::optional<std::chrono::system_clock::time_point> now) {
  if (colour) out += kDim;
  if (now) {
    append_timestamp(out, *now);
  } else {
    out += "<unknown time>";
  }
  if (colour) out += kReset;
  out += ' ';
  const LevelStyle style = style_of(level);
  append_styled(out, style.colour, style.word, colour);
  out += ' ';
  if (!span.empty()) append_span(out, span, colour);
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  text::append_escaped_controls(out, message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

}  // namespace

Settings settings_from_env() { return settings_from_env(::isatty(STDOUT_FILENO) == 1); }

Settings settings_from_env(bool stdout_is_terminal) {
  const auto no_color = env::var("NO_COLOR");
  const bool colour = stdout_is_terminal && !(no_color && !no_color->empty());
  return Settings{Filter::from_env_value(env::var("CORVELIN_LOG")), colour};
}

bool install(Settings settings) {
  auto state = std::make_unique<State>(State{std::move(settings)});
  auto& p = published();
  std::lock_guard lock(p.mutex);
  const State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, state.get(), std::memory_order_acq_rel)) return false;
  p.states.push_back(std::move(state));
  return true;
}

bool enabled(Level level, std::string_view target, std::string_view span_name) noexcept {
  const State* state = g_state.load(std::memory_order_acquire);
  return state != nullptr && state->settings.filter.enabled(level, target, span_name);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::string_view span) {
  const State* state = g_state.load(std::memory_order_acquire);
  if (state == nullptr || !state->settings.filter.enabled(level, target, span_name_of(span))) return;
  // A summary of suppressed repeats that has fallen due goes out ahead of
  // this line, so that the counts keep their place in time.
  limiter_registry().flush_if_due();
  const auto now = std::chrono::system_clock::now();
  TurnLines* turn = t_turn;
  if (turn == nullptr || g_capturing.load(std::memory_order_acquire)) {
    write_line(format_line(level, target, span, message, fields, state->settings.colour, now));
    return;
  }
  std::string& held = turn->held_;
  const std::size_t start = held.size();
  try {
    append_line(held, level, target, span, message, fields, state->settings.colour, now);
  } catch (...) {
    held.resize(start);  // never a part of a line
    throw;
  }
  if (level <= Level::Warn || held.size() >= kHeldMax) {
    write_held();
  } else if (start == 0) {
    turn->schedule_flush_();
  }
}

TurnLines::TurnLines(std::move_only_function<void()> schedule_flush) : schedule_flush_(std::move(schedule_flush)) {
  held_.reserve(4096);
  t_turn = this;
  hold_stdout_in(&held_);
}

TurnLines::~TurnLines() {
  write_held();
  hold_stdout_in(nullptr);
  t_turn = nullptr;
}

void flush_this_thread() {
  if (t_turn != nullptr) write_held();
}

std::string format_line(Level level, std::string_view target, std::string_view span, std::string_view message,
                        std::span<const Field> fields, bool colour,
                        std::optional<std::chrono::system_clock::time_point> now) {
  std::string out;
  out.reserve(64 + target.size() + span.size() + message.size());
  append_line(out, level, target, span, message, fields, colour, now);
  return out;
}

void set_writer_for_tests(std::function<void(std::string_view)> writer) {
  auto& c = capture();
  std::lock_guard lock(c.mutex);
  g_capturing.store(static_cast<bool>(writer), std::memory_order_release);
  c.writer = std::move(writer);
}

void reset_for_tests() {
  g_state.store(nullptr, std::memory_order_release);
  set_writer_for_tests({});
  g_write_failure_reported.store(false);
}

}  // namespace corvelin::log
