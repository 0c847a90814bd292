/*
 * Tests the logging core: the exact layout format_line produces, how install and reset govern
 * whether anything is written, which environment settings choose colour and filter, and how lines
 * and documents reach standard output. Layout tests call format_line with a fixed time and compare
 * whole strings. Tests that install the logger call reset_for_tests before and after, so one
 * test's installed state never reaches the next. The standard-output tests point descriptor 1 at a
 * pipe, a full device or a packet socket through Redirect and parse what arrives, including how a
 * runtime worker groups the lines of one event-loop turn into a single write.
 */
#include "common/log.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "common/stdout.hpp"
#include "support/scoped_env.hpp"

namespace corvelin::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed instant with 42 microseconds, so the fraction in kStamp must read ".000042" with its
// leading zeros kept.
const system_clock::time_point kTime = sys_days{2026y / 12 / 14} + 6h + 32min + 3s + 42us;
constexpr std::string_view kStamp = "2026-12-14T06:32:03.000042Z";

// Formats at kTime, without colour and under one fixed target, so a test compares the whole line
// as text.
std::string plain(Level level, std::string_view message, std::span<const Field> fields = {},
                  std::string_view span = {}) {
  return format_line(level, "corvelin::ipc", span, message, fields, false, kTime);
}

TEST(LogFormat, TimestampHasSixFractionDigitsInUtc) {
  EXPECT_EQ(plain(Level::Info, "m").substr(0, kStamp.size()), kStamp);
  // Nanosecond precision: only six fraction digits are printed, so 123456789 ns shows as
  // ".123456".
  const auto nanos = sys_days{1999y / 1 / 2} + 23h + 59min + 59s + 123456789ns;
  const auto tp = time_point_cast<system_clock::duration>(nanos);
  EXPECT_EQ(format_line(Level::Info, "t", "", "m", {}, false, tp), "1999-01-02T23:59:59.123456Z  INFO t: m\n");
  // Without a time the line starts with a placeholder instead of a stamp.
  EXPECT_EQ(format_line(Level::Info, "t", "", "m", {}, false, std::nullopt), "<unknown time>  INFO t: m\n");
}

TEST(LogFormat, LevelColumnIsFiveWideWithoutColour) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Error, "ERROR"}, {Level::Warn, " WARN"}, {Level::Info, " INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  // The level is right-aligned in five columns, so INFO and WARN gain a leading space and the
  // stamp is followed by two spaces.
  for (const auto& [level, word] : cases) {
    EXPECT_EQ(plain(level, "Server ready"), fmt::format("{} {} corvelin::ipc: Server ready\n", kStamp, word));
  }
  // The match starts at the stamp's final 'Z', one before the stamp's length.
  EXPECT_EQ(plain(Level::Info, "x").find("Z  INFO "), kStamp.size() - 1);
}

TEST(LogFormat, ColourWrapsTimestampLevelAndTarget) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::Error, "\x1b[31mERROR"}, {Level::Warn, "\x1b[33m WARN"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Debug, "\x1b[34mDEBUG"}, {Level::Trace, "\x1b[35mTRACE"},
  };
  // With colour, the stamp and the target with its colon are each wrapped in an escape sequence
  // and a reset, and the level carries its own escape before the padded word.
  for (const auto& [level, word] : cases) {
    EXPECT_EQ(format_line(level, "corvelin", "", "hi", {}, true, kTime),
              fmt::format("\x1b[2m{}\x1b[0m {}\x1b[0m \x1b[2mcorvelin:\x1b[0m hi\n", kStamp, word));
  }
}

TEST(LogFormat, FieldsAndSpanPrefix) {
  // debug() quotes a string value and display() writes it bare; numbers print without quotes
  // either way.
  const auto f = fields(debug("transport", "uds"), display("port", 9000), display("score", 0.85));
  EXPECT_EQ(plain(Level::Info, "bound", f),
            fmt::format("{}  INFO corvelin::ipc: bound transport=\"uds\" port=9000 score=0.85\n", kStamp));
  // A span goes before the target, ending in ": ", with its field text left as given.
  EXPECT_EQ(plain(Level::Info, "start", {}, "request{method=\"ping\"}"),
            fmt::format("{}  INFO request{{method=\"ping\"}}: corvelin::ipc: start\n", kStamp));
  // With colour, only the span's name is wrapped; its braces and fields follow uncoloured.
  EXPECT_EQ(format_line(Level::Warn, "binrpc", "request{id=7}", "late", f, true, kTime),
            fmt::format("\x1b[2m{}\x1b[0m \x1b[33m WARN\x1b[0m \x1b[1mrequest\x1b[0m{{id=7}}: "
                        "\x1b[2mbinrpc:\x1b[0m late transport=\"uds\" port=9000 score=0.85\n",
                        kStamp));
}

TEST(LogFormat, PeerTextCannotForgeLinesOrEscapes) {
  // Peer-supplied text with a newline and an escape byte, both in the message and in field values.
  const auto f = fields(display("peer", std::string("a\nb\x1b[31m")), debug("name", "x\ny"));
  const std::string line = plain(Level::Warn, "bad \"req\"\n\x1b[31mERROR forged\r", f);
  // Newline, carriage return and the escape byte all come out as visible escape text, so the line
  // stays one line and cannot switch terminal colours.
  EXPECT_EQ(line, fmt::format("{}  WARN corvelin::ipc: bad \"req\"\\n\\u{{1b}}[31mERROR forged\\r "
                              "peer=a\\nb\\u{{1b}}[31m name=\"x\\ny\"\n",
                              kStamp));
  // A large double is written in full digits, not in exponent form.
  EXPECT_EQ(display("big", 1e16).value, "10000000000000000");
}

// "dddd-dd-ddTdd:dd:dd.ddddddZ " at the start of the line.
bool starts_with_timestamp(std::string_view line) {
  // A '0' in the shape stands for any digit; every other character must match exactly, the
  // trailing space included.
  constexpr std::string_view shape = "0000-00-00T00:00:00.000000Z ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Replaces the writer with one that appends to lines, so tests see each formatted line without
// touching standard output.
class LogInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    set_writer_for_tests([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { reset_for_tests(); }
  std::vector<std::string> lines;  // written only under the capture lock
};

// Before install every level is disabled and lines are dropped; a second install is refused until
// a reset clears the first.
TEST_F(LogInstalled, NothingBeforeInstallAndInstallOnlyOnce) {
  EXPECT_FALSE(enabled(Level::Error, "corvelin"));
  LOG_ERROR("corvelin", "early");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(install(Settings{Filter::info(), false}));
  EXPECT_FALSE(install(Settings{Filter::info(), false}));
  EXPECT_TRUE(enabled(Level::Error, "corvelin"));
  reset_for_tests();
  EXPECT_FALSE(enabled(Level::Error, "corvelin"));
  EXPECT_TRUE(install(Settings{Filter::info(), false}));
}

TEST_F(LogInstalled, MacrosFormatOnlyEnabledEvents) {
  ASSERT_TRUE(install(Settings{Filter::info(), false}));
  // count() sits in the format arguments and fields; built shows how often those were evaluated.
  int built = 0;
  auto count = [&] { return ++built; };
  LOG_DEBUG("corvelin", "skipped {}", count());
  LOG_DEBUG_F("corvelin", fields(display("n", count())), "skipped");
  EXPECT_EQ(built, 0);
  LOG_INFO("corvelin", "hello {}", 42);
  LOG_WARN_F("corvelin_core::defense", fields(debug("source", "10.0.0.1"), display("n", count())), "Quarantined {}",
             "host");
  LOG_ERROR("corvelin", "config: {}", "FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set");
  // Only the enabled WARN built its fields; the two DEBUG calls evaluated nothing.
  EXPECT_EQ(built, 1);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(starts_with_timestamp(l)) << l;
  EXPECT_TRUE(lines[0].ends_with("Z  INFO corvelin: hello 42\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z  WARN corvelin_core::defense: Quarantined host source=\"10.0.0.1\" n=1\n"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(
      "Z ERROR corvelin: config: FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set\n"))
      << lines[2];
}

TEST_F(LogInstalled, EmitFiltersBySpanName) {
  // Warn everywhere, but info for binrpc inside a span named "request"; colour is on.
  ASSERT_TRUE(install(Settings{*Filter::parse("warn,binrpc[request]=info"), true}));
  emit(Level::Info, "binrpc", "outside");
  // The span text carries fields, yet matching uses only its name, so this line passes while the
  // one outside any span does not.
  emit(Level::Info, "binrpc", "inside", {}, "request{id=1}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\x1b[1mrequest\x1b[0m{id=1}: \x1b[2mbinrpc:\x1b[0m inside\n"), std::string::npos);
}

TEST(LogSettings, NoColorAndFilterFromEnvironment) {
  struct Case {
    bool terminal;
    const char* no_color;  // nullptr = unset
    const char* filter;
    bool colour;
    bool debug_passes;
    bool error_passes;
  };
  // An empty NO_COLOR keeps colour and a non-empty one turns it off; a value that is not UTF-8
  // counts as unset, and an unparsable filter falls back to info while an empty one disables
  // everything.
  const Case cases[] = {
      {true, nullptr, nullptr, true, false, true},
      {true, "", "debug", true, true, true},
      {true, "1", "", false, false, false},
      {true, "\xff", "\xff", true, false, true},  // not UTF-8: as if unset
      {true, "0", "corvelin=loud", false, false, true},
      // A file or a pipe gets plain text whatever NO_COLOR says.
      {false, nullptr, nullptr, false, false, true},
      {false, "", "debug", false, true, true},
      {false, "\xff", nullptr, false, false, true},
  };
  corvelin::testing::ScopedEnv no_color("NO_COLOR");
  corvelin::testing::ScopedEnv filter("CORVELIN_LOG");
  for (const auto& c : cases) {
    // nullptr in a case means the variable is unset.
    no_color.set(c.no_color);
    filter.set(c.filter);
    const Settings s = settings_from_env(c.terminal);
    EXPECT_EQ(s.colour, c.colour) << c.terminal << ' ' << (c.no_color ? c.no_color : "unset");
    EXPECT_EQ(s.filter.enabled(Level::Debug, "corvelin"), c.debug_passes) << (c.filter ? c.filter : "unset");
    EXPECT_EQ(s.filter.enabled(Level::Error, "corvelin"), c.error_passes) << (c.filter ? c.filter : "unset");
  }
}

// Points descriptor `fd` somewhere else for the life of the object.
class Redirect {
 public:
  // The old descriptor is duplicated first so restore can put it back; stdio buffers are flushed
  // so earlier output reaches the old target, not the new one.
  Redirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    ::dup2(target, fd);
  }
  ~Redirect() { restore(); }
  void restore() {
    // Setting saved_ to -1 below makes a second restore, such as the destructor's after an
    // explicit call, do nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_;
};

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  // Reads until end of file or an error, whichever comes first.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

constexpr int kThreads = 8;
constexpr int kItems = 2000;

std::string pad_of(int thread) {
  // Each thread's padding differs in length and letter, 40 + 13 × thread, so thread 2 writes 66
  // 'c's and its lines cannot match another thread's expected text.
  return std::string(static_cast<std::size_t>(40 + thread * 13), static_cast<char>('a' + thread));
}

// A JSON document as a one-shot command prints it; some exceed the pipe's
// atomic write size, so only the lock keeps them whole.
std::string doc_of(int thread, int seq) {
  // Items with seq ending in 1 are three times PIPE_BUF long, so the pipe alone would not keep
  // those writes whole.
  const std::string fill(seq % 10 == 1 ? 3 * PIPE_BUF : 8, 'z');
  return fmt::format("{{\n  \"thread\": {},\n  \"fill\": \"{}\",\n  \"seq\": {}\n}}\n", thread, fill, seq);
}

std::string log_suffix_of(int thread, int seq) {
  return fmt::format("Z  INFO corvelin::ipc: {} thread={} seq={}\n", pad_of(thread), thread, seq);
}

// Eight threads alternate between log lines on even items and documents on odd ones; a reader
// drains the pipe meanwhile so writers never block on a full pipe.
TEST(LogStdout, ConcurrentLinesAndDocumentsNeverInterleave) {
  reset_for_tests();
  ASSERT_TRUE(install(Settings{Filter::info(), false}));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string captured;
  {
    Redirect out(1, fds[1]);
    ::close(fds[1]);
    std::thread reader([&] { captured = read_all(fds[0]); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kItems; ++i) {
          if (i % 2 == 0) {
            LOG_INFO_F("corvelin::ipc", fields(display("thread", t), display("seq", i)), "{}", pad_of(t));
          } else {
            write_stdout(doc_of(t, i));
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    out.restore();  // closes the last write end: the reader sees EOF
    reader.join();
  }
  ::close(fds[0]);
  reset_for_tests();

  // Walk the output: each item must be exactly the next one of its thread.
  constexpr std::size_t kStampWidth = 26;  // up to the "Z"
  const std::string_view doc_head = "{\n  \"thread\": ";
  std::map<int, int> next;
  std::size_t pos = 0;
  int count = 0;
  while (pos < captured.size()) {
    const std::string_view rest = std::string_view(captured).substr(pos);
    std::string expected;
    int thread = -1;
    if (rest.starts_with(doc_head)) {
      // The thread number is one digit because kThreads is 8.
      thread = rest[doc_head.size()] - '0';
      // A thread's items arrive in order, so the count seen so far for that thread is exactly the
      // seq of its next item.
      expected = doc_of(thread, next[thread]);
      ASSERT_TRUE(rest.starts_with(expected)) << rest.substr(0, 200);
    } else {
      const auto at = rest.find(" thread=");
      ASSERT_NE(at, std::string_view::npos) << rest.substr(0, 200);
      thread = rest[at + 8] - '0';
      // Stamps vary, so the expected text starts with placeholders of the stamp's width, which the
      // comparison skips; its length still advances pos correctly.
      expected = std::string(kStampWidth, '?') + log_suffix_of(thread, next[thread]);
      ASSERT_TRUE(rest.substr(kStampWidth).starts_with(std::string_view(expected).substr(kStampWidth)))
          << rest.substr(0, 200);
    }
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    ++next[thread];
    pos += expected.size();
    ++count;
  }
  EXPECT_EQ(count, kThreads * kItems);
}

TEST(LogStdout, WriteFailureIsReportedOnceAndSurvived) {
  reset_for_tests();
  ASSERT_TRUE(install(Settings{Filter::info(), false}));
  // Every write to this device fails, so all output below is lost.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  std::FILE* err_file = std::tmpfile();
  ASSERT_NE(err_file, nullptr);
  {
    Redirect out(1, full);
    // Standard error goes to a temporary file so the failure report can be read back.
    Redirect err(2, ::fileno(err_file));
    for (int i = 0; i < 3; ++i) LOG_WARN("corvelin", "lost {}", i);
    // Three lost lines and a failed document must produce a single report on standard error.
    EXPECT_FALSE(write_stdout("also lost\n"));
  }
  ::close(full);
  // Rewound so the read starts at what was written through descriptor 2.
  std::rewind(err_file);
  const std::string err_text = read_all(::fileno(err_file));
  std::fclose(err_file);
  reset_for_tests();
  EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  EXPECT_NE(err_text.find("standard output"), std::string::npos) << err_text;
}

TEST(LogSettings, PipedStandardOutputGetsNoColour) {
  corvelin::testing::ScopedEnv no_color("NO_COLOR");
  no_color.set(nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    Redirect out(STDOUT_FILENO, pipe_fds[1]);
    // With NO_COLOR unset, settings_from_env checks standard output itself and turns colour off
    // for a pipe.
    EXPECT_FALSE(settings_from_env().colour);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Standard output as a packet socket for the life of the object: each write
// to it arrives as one record, so a test sees which lines went out together.
class StdoutWrites {
 public:
  // SOCK_SEQPACKET keeps each write a separate record. fds_ is declared before out_, so the pair
  // exists before out_ redirects descriptor 1 to one end.
  StdoutWrites() : made_(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) == 0), out_(1, fds_[1]) {}
  ~StdoutWrites() {
    out_.restore();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool made() const { return made_; }

  // The next write, waiting at most `wait`; "(none)" when none comes. Each
  // line reads as "LEVEL message", lines joined by '|'.
  std::string next(std::chrono::milliseconds wait = 5s) {
    pollfd p{fds_[0], POLLIN, 0};
    // Waits for one record; a timeout or error reads as "(none)".
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "(none)";
    char buf[8192];
    const ssize_t n = ::recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return "(none)";
    std::string out;
    std::string_view rest(buf, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!out.empty()) out += '|';
      // The level is the five columns after "Z " with padding removed, and the message is
      // everything after the first ": "; a line without both, such as a document, is kept as it
      // is.
      const auto level_at = line.find("Z ");
      const auto message_at = line.find(": ");
      if (level_at == std::string_view::npos || message_at == std::string_view::npos) {
        out += line;  // not a log line
        continue;
      }
      std::string_view level = line.substr(level_at + 2, 5);
      while (level.starts_with(' ')) level.remove_prefix(1);
      out += fmt::format("{} {}", level, line.substr(message_at + 2));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  bool made_;
  Redirect out_;
};

// A worker writes the lines of one turn of its event loop with one write, by
// the end of that turn; other threads write each line at once.
TEST(LogTurns, WorkerWritesEachTurnOnceAndHoldsNothingAfterIt) {
  // Needs an installed logger and a runtime whose worker thread runs the event loop posted to
  // below.
  reset_for_tests();
  ASSERT_TRUE(install(Settings{Filter::info(), false}));
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime.has_value());
  const auto ex = (*runtime)->executor();
  std::vector<std::string> writes;
  std::string during_warn_turn;
  {
    StdoutWrites out;
    ASSERT_TRUE(out.made());
    // Two handlers ready in the same turn: their lines go out together, in
    // order, and without anything else happening on the worker.
    asio::post(ex, [ex] {
      // Both inner handlers are queued by the same turn, so the worker runs them together and
      // their three lines reach the socket as one record.
      asio::post(ex, [] {
        LOG_INFO("corvelin", "a1");
        LOG_INFO("corvelin", "a2");
      });
      asio::post(ex, [] { LOG_INFO("corvelin", "b1"); });
    });
    writes.push_back(out.next());
    // A WARN takes what is held out with it at once; a document written
    // directly comes after the lines logged before it.
    std::promise<void> warned;
    // The WARN writes out the held INFO with itself at once, which the zero-wait read inside the
    // same handler observes; the held c2 is written before the document, giving two records.
    asio::post(ex, [&] {
      LOG_INFO("corvelin", "c1");
      LOG_WARN("corvelin", "w");
      during_warn_turn = out.next(0ms);
      LOG_INFO("corvelin", "c2");
      write_stdout("{\"doc\": 1}\n");
      warned.set_value();
    });
    // Waits until the handler has finished before reading its two records.
    warned.get_future().wait();
    writes.push_back(out.next());
    writes.push_back(out.next());
    // A thread that runs no event loop writes each line at once.
    LOG_INFO("corvelin", "from main");
    // The main thread runs no event loop, so its line is already written and no wait is needed.
    writes.push_back(out.next(0ms));
    // A loop that stops before the flush it queued has run: the worker
    // writes what it holds as it ends.
    asio::post(ex, [ex] {
      LOG_INFO("corvelin", "last");
      // The context stops before a queued flush can run; the worker still writes "last" as its
      // loop ends.
      ex.target<asio::io_context::executor_type>()->context().stop();
    });
    writes.push_back(out.next());
    (*runtime)->shutdown();
    // After shutdown nothing more is written, so a short wait returns "(none)".
    writes.push_back(out.next(100ms));
  }
  reset_for_tests();
  EXPECT_EQ(during_warn_turn, "INFO c1|WARN w");
  const std::vector<std::string> expected{
      "INFO a1|INFO a2|INFO b1", "INFO c2", "{\"doc\": 1}", "INFO from main", "INFO last", "(none)",
  };
  EXPECT_EQ(writes, expected);
}

}  // namespace
}  // namespace corvelin::log
