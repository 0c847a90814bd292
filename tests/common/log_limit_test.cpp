#include "common/log_limit.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvelin::log {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::LogCapture;

constexpr std::string_view kTarget = "corvelin::ipc::transport";
constexpr std::string_view kFormat = "Unknown Quenwire protocol type 0x{:02x}";
const LimitClock::time_point kStart = LimitClock::time_point(1000h);

std::string summary(std::uint64_t n) {
  return fmt::format("Suppressed {} repeats of \"Unknown Quenwire protocol type 0x{{:02x}}\" in the last second", n);
}

// Admits `n` lines at `at`; how many passed.
int admit_n(RepeatLimiter& site, int n, LimitClock::time_point at) {
  int passed = 0;
  for (int i = 0; i < n; ++i) passed += site.admit(at) ? 1 : 0;
  return passed;
}

TEST(RepeatLimiter, BurstPassesAndTheNextWindowReportsTheRepeats) {
  LogCapture log("warn");
  LimiterRegistry registry;
  RepeatLimiter site(registry, Level::Warn, kTarget, kFormat);
  EXPECT_EQ(admit_n(site, 100, kStart), 100);
  EXPECT_EQ(admit_n(site, 250, kStart + 999ms), 0);  // the window runs from the first line
  EXPECT_TRUE(log.lines().empty());

  // The first line of the next window writes the count ahead of itself, and
  // the new window has its burst again.
  EXPECT_TRUE(site.admit(kStart + 1000ms));
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{summary(250)});
  EXPECT_EQ(admit_n(site, 150, kStart + 1500ms), 99);

  // A quiet window after a flood, and a window that stayed within the
  // burst, report nothing.
  log.clear();
  EXPECT_EQ(admit_n(site, 100, kStart + 5s), 100);
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{summary(51)});
  EXPECT_TRUE(site.admit(kStart + 7s));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RepeatLimiter, FlushReportsAWindowThatEndedWithoutAnotherLine) {
  LogCapture log("warn");
  LimiterRegistry registry;
  RepeatLimiter quiet(registry, Level::Warn, kTarget, "quiet");
  RepeatLimiter flooded(registry, Level::Warn, kTarget, kFormat);
  EXPECT_EQ(admit_n(quiet, 10, kStart), 10);
  EXPECT_EQ(registry.flush(kStart + 5s), std::nullopt);  // nothing suppressed, nothing due

  EXPECT_EQ(admit_n(flooded, 400, kStart + 200ms), 100);
  EXPECT_EQ(registry.flush(kStart + 300ms), kStart + 1200ms);
  registry.flush_if_due(kStart + 1199ms);
  EXPECT_TRUE(log.lines().empty());
  registry.flush_if_due(kStart + 1200ms);
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{summary(300)});

  // Reported once: neither a later flush nor the site's next line repeats it.
  EXPECT_EQ(registry.flush(kStart + 3s), std::nullopt);
  EXPECT_TRUE(flooded.admit(kStart + 3s));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RepeatLimiter, SitesAreIndependentAndSummariesKeepTheirLevelAndTarget) {
  LogCapture log("debug");
  LimiterRegistry registry;
  RepeatLimiter a(registry, Level::Warn, kTarget, kFormat);
  RepeatLimiter b(registry, Level::Debug, "corvelin::ipc::server", "line with \"quotes\"\n", 2);
  EXPECT_EQ(admit_n(a, 150, kStart), 100);
  EXPECT_EQ(admit_n(b, 5, kStart), 2);
  EXPECT_EQ(registry.flush(kStart + 1s), std::nullopt);
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{summary(50)});
  EXPECT_EQ(log.messages("DEBUG", "corvelin::ipc::server"),
            std::vector<std::string>{
                "Suppressed 3 repeats of \"line with \\\"quotes\\\"\\n\" in the last second"});
}

// A site that holds its run: one line, then only counts, a summary per
// window that had repeats, until the run is released.
TEST(RepeatLimiter, HeldRunIsWrittenOnceThenCountedUntilReleased) {
  LogCapture log("warn");
  LimiterRegistry registry;
  RepeatLimiter site(registry, Level::Warn, kTarget, "forward failed", 1, 60s, RepeatLimiter::Renew::UntilReleased);
  const auto minute_summary = [](int n) {
    return fmt::format("Suppressed {} repeats of \"forward failed\" in the last minute", n);
  };
  EXPECT_TRUE(site.admit(kStart));
  EXPECT_EQ(admit_n(site, 5, kStart + 10s), 0);
  EXPECT_EQ(registry.flush(kStart + 59s), kStart + 60s);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(registry.flush(kStart + 60s), std::nullopt);
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{minute_summary(5)});

  // Later windows, flushed or not, go on counting instead of writing the
  // line again; a window without repeats writes nothing.
  EXPECT_EQ(registry.flush(kStart + 200s), std::nullopt);
  EXPECT_EQ(admit_n(site, 3, kStart + 300s), 0);
  EXPECT_EQ(admit_n(site, 2, kStart + 400s), 0);
  EXPECT_EQ(log.messages("WARN", kTarget), (std::vector<std::string>{minute_summary(5), minute_summary(3)}));

  // Releasing writes what was counted so far, and a new run starts.
  site.release();
  site.release();
  EXPECT_TRUE(site.admit(kStart + 401s));
  EXPECT_FALSE(site.admit(kStart + 402s));
  EXPECT_EQ(log.messages("WARN", kTarget),
            (std::vector<std::string>{minute_summary(5), minute_summary(3), minute_summary(2)}));
}

TEST(RepeatLimiter, ManyThreadsAtOnceCountExactly) {
  LogCapture log("warn");
  LimiterRegistry registry;
  RepeatLimiter site(registry, Level::Warn, kTarget, kFormat);
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::atomic<int> passed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      passed += admit_n(site, kEach, kStart);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 100);
  EXPECT_EQ(registry.flush(kStart + 1s), std::nullopt);
  EXPECT_EQ(log.messages("WARN", kTarget), std::vector<std::string>{summary(kThreads * kEach - 100)});
}

TEST(RepeatLimiter, MacroFormatsOnlyTheLinesItWrites) {
  LogCapture log("warn");
  int formatted = 0;
  auto byte = [&formatted](int i) {
    ++formatted;
    return i & 0xff;
  };
  for (int i = 0; i < 130; ++i) LOG_WARN_LIMITED(kTarget, "Unknown Quenwire protocol type 0x{:02x}", byte(i));
  EXPECT_EQ(formatted, 100);
  // Another site's flood is not this one's, and lines the filter drops are
  // not counted.
  for (int i = 0; i < 5; ++i) LOG_WARN_LIMITED("corvelin::other", "other site");
  for (int i = 0; i < 500; ++i) CORVELIN_LOG_EVENT_LIMITED(Level::Debug, kTarget, CORVELIN_LOG_NO_FIELDS, "hidden");
  limiter_registry().flush(LimitClock::now() + 2s);
  const auto warns = log.messages("WARN", kTarget);
  ASSERT_EQ(warns.size(), 101u);
  EXPECT_EQ(warns.front(), "Unknown Quenwire protocol type 0x00");
  EXPECT_EQ(warns.back(), summary(30));
  EXPECT_EQ(log.messages("WARN", "corvelin::other").size(), 5u);
}

}  // namespace
}  // namespace corvelin::log
