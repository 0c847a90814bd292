// Reading costs time linear in the text, whatever its shape: each shape is
// read at three sizes, each eight times the one before, and each may cost at
// most kMaxRatio times the one before. A read that turns quadratic costs 64
// times. Every read has a share of CPU time, kPlainlySuperLinear times the
// size before it, and one that passes it fails at once: a quadratic reader
// fails within seconds rather than reading megabytes the slow way.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_read.hpp"

namespace corvelin::json {
namespace {

constexpr std::size_t kSmall = 256 * 1024;
constexpr std::size_t kLarge = 8 * kSmall;
constexpr std::array<std::size_t, 3> kSizes{kSmall / 8, kSmall, kLarge};
// A linear read still costs more than 8 times here: the larger read's values
// (some 20 MiB) no longer fit the processor's caches, and the library's
// member tree costs a little more a member as it grows. Measured on a loaded
// 8-CPU machine: 7-9 times for most shapes, 12-18 times for one object of
// many keys (21 with its keys in scattered order, the tree's own cost),
// against 45-65 times for keys given twice before they were noted in
// constant time.
constexpr double kMaxRatio = 30;
// Beyond this there is no doubt left: the rounds stop, and a read that
// costs this much more than the size before it is stopped.
constexpr double kPlainlySuperLinear = 40;
constexpr int kRounds = 15;
// What the smallest read may cost (a linear one takes a few milliseconds, a
// sanitizer's a few tens), and what any read is granted above its share
// (the clock's granularity, a page fault burst).
constexpr double kFirstShareSeconds = 2;
constexpr double kShareSlackSeconds = 0.05;
// The first read of a size also grows the heap and copies the pages it
// shares with the parent process: it gets this many times the share, and
// more slack.
constexpr double kWarmUpShareFactor = 4;
constexpr double kWarmUpSlackSeconds = 0.5;

constexpr ExactIntegersIn kExactId{"id", 3};
constexpr std::array<std::string_view, 4> kOwnMembers{"jsonrpc", "method", "params", "id"};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A text of about `size` bytes: `open`, then `piece(i)` for i = 0, 1, ...
// separated by commas, then `close`.
std::string fill(std::size_t size, std::string_view open, std::string_view close,
                 const std::function<std::string(std::size_t)>& piece) {
  std::string out(open);
  for (std::size_t i = 0; out.size() + close.size() < size; ++i) {
    if (i > 0) out += ',';
    out += piece(i);
  }
  return out + std::string(close);
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t d = 0; d < depth; ++d) out += open;
  out += inner;
  for (std::size_t d = 0; d < depth; ++d) out += close;
  return out;
}

struct Shape {
  const char* name;
  std::string (*make)(std::size_t size);
  // Whether parse_strict reads it (it refuses a key given twice, and an
  // integer past a double's range outside an id).
  bool strict_reads = true;
};

// Past 64 bits, within a double's range.
const std::string kDigits300(300, '7');

const Shape kShapes[] = {
    {"distinct keys",
     [](std::size_t n) { return fill(n, R"({"params":{)", "}}", [](std::size_t i) { return fmt::format(R"("k{}":{})", i, i); }); }},
    {"every key given twice",
     [](std::size_t n) {
       return fill(n, R"({"params":{)", "}}", [](std::size_t i) { return fmt::format(R"("k{}":{},"k{}":{})", i, i, i, i); });
     },
     false},
    {"every key given twice, long keys",
     [](std::size_t n) {
       return fill(n, R"({"params":{)", "}}", [](std::size_t i) {
         return fmt::format(R"("a_key_longer_than_a_short_string_{0}":0,"a_key_longer_than_a_short_string_{0}":1)", i);
       });
     },
     false},
    {"repeats in many small objects",
     [](std::size_t n) { return fill(n, "[", "]", [](std::size_t) { return std::string(R"({"a":0,"a":1,"b":{"c":0,"c":1},"b":2})"); }); },
     false},
    {"one key given many times over objects with repeats",
     [](std::size_t n) { return fill(n, R"({"params":{)", "}}", [](std::size_t) { return std::string(R"("k":{"m":0,"m":1})"); }); },
     false},
    {"deep arrays", [](std::size_t n) { return fill(n, "[", "]", [](std::size_t) { return nested(120, "[", "0", "]"); }); }},
    {"deep objects",
     [](std::size_t n) { return fill(n, "[", "]", [](std::size_t) { return nested(120, R"({"a":)", "0", "}"); }); }},
    {"one long string", [](std::size_t n) { return "[\"" + std::string(n - 4, 'x') + "\"]"; }},
    {"long strings", [](std::size_t n) { return fill(n, "[", "]", [](std::size_t) { return "\"" + std::string(1000, 'x') + "\""; }); }},
    {"escaped strings",
     [](std::size_t n) { return fill(n, "[\"", "\"]", [](std::size_t) { return std::string(R"(\n\"\\\u00e9\ud83d\ude00\/\t)"); }); }},
    {"many numbers",
     [](std::size_t n) {
       return fill(n, "[", "]", [](std::size_t i) { return fmt::format("{},-{}.25,{}e-7,0", i, i, i % 300); });
     }},
    {"huge integers", [](std::size_t n) { return fill(n, "[", "]", [](std::size_t) { return kDigits300; }); }},
    {"huge integers in an id",
     [](std::size_t n) { return fill(n, R"({"id":[)", "]}", [](std::size_t) { return kDigits300; }); }},
    {"huge integers in a batch element's id",
     [](std::size_t n) { return fill(n, R"([{"id":[)", "]}]", [](std::size_t) { return "-" + kDigits300; }); }},
    {"one huge integer id", [](std::size_t n) { return R"({"id":)" + std::string(n - 7, '9') + "}"; }, false},
    {"one long number", [](std::size_t n) { return "[1." + std::string(n - 4, '0') + "]"; }},
    {"one tiny number", [](std::size_t n) { return "[0." + std::string(n - 5, '0') + "1]"; }},
};

// Every lookup a record reader makes of what a read noted: each key of each
// object, and the first of the request's own members.
std::size_t look_up_every_key(const Json& value, const RepeatedKeys& repeated) {
  std::size_t found = 0;
  if (value.is_object()) {
    found += repeated.any_in(value) + repeated.first_of(value, kOwnMembers).has_value();
    for (const auto& [key, member] : value.items()) {
      found += repeated.contains(value, key);
      found += look_up_every_key(member, repeated);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) found += look_up_every_key(item, repeated);
  }
  return found;
}

struct Mode {
  const char* name;
  void (*read)(std::string_view text);
  bool strict = false;
};

const Mode kModes[] = {
    {"parse_strict", [](std::string_view text) { ASSERT_TRUE(parse_strict(text).has_value()); }, true},
    {"parse_noting_repeats and lookups",
     [](std::string_view text) {
       RepeatedKeys repeated;
       const auto value = parse_noting_repeats(text, repeated, {}, kExactId);
       ASSERT_TRUE(value.has_value()) << value.error().display();
       look_up_every_key(*value, repeated);
       const RepeatedKeys part = repeated.within(*value);
       EXPECT_EQ(part.empty(), repeated.empty());
     }},
    {"ArrayElements::next and lookups",
     [](std::string_view text) {
       ArrayElements elements(text, kExactId);
       while (true) {
         auto element = elements.next();
         // A text that is no array is read whole, then refused.
         if (!element || !*element) return;
         look_up_every_key((*element)->value, (*element)->repeated);
       }
     }},
    {"ArrayElements::next_text",
     [](std::string_view text) {
       ArrayElements elements(text, kExactId);
       while (true) {
         auto element = elements.next_text();
         if (!element || !*element) return;
       }
     }},
};

double cost(const Mode& mode, std::string_view text) {
  const double start = thread_cpu_seconds();
  mode.read(text);
  return thread_cpu_seconds() - start;
}

// Ends the process with SIGALRM once it has used `seconds` more CPU time.
class CpuShare {
 public:
  explicit CpuShare(double seconds) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;  // its default action ends the process
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer_) != 0) std::_Exit(3);
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(seconds);
    due.it_value.tv_nsec = static_cast<long>((seconds - static_cast<double>(due.it_value.tv_sec)) * 1e9);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    timer_settime(timer_, 0, &due, nullptr);
  }
  ~CpuShare() { timer_delete(timer_); }
  CpuShare(const CpuShare&) = delete;
  CpuShare& operator=(const CpuShare&) = delete;

 private:
  timer_t timer_{};
};

// What a child reports for one shape read one way: the best time of each
// size it got to, the size it stopped at (kSizes.size() when all went
// within their shares), and the share that size passed.
struct Ladder {
  std::array<double, kSizes.size()> best{};
  std::size_t reached = 0;
  double share = 0;
};

// Reads the texts in a child process, each size only while the one before
// it was linear enough, each read under its CPU share; fills `ladder` from
// what the child wrote before it ended. False, with the share passed, when
// a read was stopped.
bool climb(const Mode& mode, const std::array<std::string, kSizes.size()>& texts, Ladder& ladder) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // A failure the parent recorded before the fork is not this child's.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    Ladder mine;
    auto report = [&] { (void)!::write(pipe_fds[1], &mine, sizeof mine); };
    double share = kFirstShareSeconds;
    for (std::size_t step = 0; step < texts.size(); ++step) {
      mine.reached = step;
      mine.share = share;
      report();
      double best = std::numeric_limits<double>::max();
      {
        // The first read of each size, not timed, grows the heap.
        CpuShare bounded(kWarmUpShareFactor * share + kWarmUpSlackSeconds);
        cost(mode, texts[step]);
        if (result->total_part_count() != failures_before) std::_Exit(2);
      }
      for (int round = 0; round < kRounds; ++round) {
        CpuShare bounded(share);
        best = std::min(best, cost(mode, texts[step]));
        if (result->total_part_count() != failures_before) std::_Exit(2);
        if (step == 0 || best <= kMaxRatio * mine.best[step - 1]) {
          if (round > 0) break;
        } else if (round > 1 && best > kPlainlySuperLinear * mine.best[step - 1]) {
          break;
        }
      }
      mine.best[step] = best;
      if (step > 0 && best > kMaxRatio * mine.best[step - 1]) break;
      share = kPlainlySuperLinear * std::max(best, 1e-4) + kShareSlackSeconds;
    }
    mine.reached = texts.size();
    report();
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  Ladder read;
  while (::read(pipe_fds[0], &read, sizeof read) == static_cast<ssize_t>(sizeof read)) ladder = read;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReadCost, GrowsLinearlyWithTheTextWhateverItsShape) {
  // What is measured is the reader, not the kernel handing out pages: the
  // heap keeps what a read freed for the next one (the first read of each
  // text, not timed, grows it), rather than giving it back and faulting it
  // in again, which costs the larger read alone.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  for (const auto& shape : kShapes) {
    std::array<std::string, kSizes.size()> texts;
    for (std::size_t i = 0; i < kSizes.size(); ++i) texts[i] = shape.make(kSizes[i]);
    for (const auto& mode : kModes) {
      if (mode.strict && !shape.strict_reads) continue;
      SCOPED_TRACE(fmt::format("{}, {}", shape.name, mode.name));
      // The best of a few rounds, each size against the one before, so that
      // a busy machine slows both alike and a pause in one read is not
      // counted. A read that fails its own checks ends the child too.
      Ladder ladder;
      if (!climb(mode, texts, ladder)) {
        ADD_FAILURE() << fmt::format("reading {} bytes passed its share of {:.3f} s of CPU time, or failed",
                                     texts[ladder.reached].size(), ladder.share);
        continue;
      }
      for (std::size_t step = 1; step < kSizes.size() && ladder.best[step] > 0; ++step) {
        EXPECT_LE(ladder.best[step], kMaxRatio * ladder.best[step - 1])
            << fmt::format("{} bytes took {:.4f} s, {} bytes {:.4f} s", texts[step - 1].size(),
                           ladder.best[step - 1], texts[step].size(), ladder.best[step]);
      }
    }
  }
}

}  // namespace
}  // namespace corvelin::json
