/*
 * Checks host sampling: the processes counter read from stat-style files, HostFile reads through
 * one kept descriptor, spawn rates derived from successive counter readings held in a
 * SpawnRateSample, load average per processor, and counts of RPC outcomes. Most cases write their
 * file content through a TempFile or a fixture. Two tests use the host's own /proc/stat and load.
 */
#include "core/threats/samplers.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixture_path.hpp"
#include "support/temp_file.hpp"

namespace corvelin::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvelin::testing::fixture_path;
using corvelin::testing::TempFile;

TEST(ProcessCounterTest, ReadsTheFirstProcessesLine) {
  // A missing file gives nullopt, not zero.
  EXPECT_EQ(read_process_counter(fixture_path("core/fixtures/proc_stat")), 26442u);
  EXPECT_EQ(read_process_counter(fixture_path("core/fixtures/missing")), std::nullopt);

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::uint64_t> expected;
  };
  // Only the first line beginning with "processes " counts. Its value must be unsigned decimal,
  // may carry a plus sign, must fit u64 and may be followed by whitespace and further text. CRLF
  // endings are accepted, and bytes that are not valid UTF-8 anywhere in the file refuse the whole
  // read.
  const Case cases[] = {
      {"plus sign", "cpu 1 2\nprocesses +1200\n", 1200},
      {"crlf lines", "cpu 1 2\r\nprocesses 1200\r\nprocs_running 1\r\n", 1200},
      {"more pieces", "processes 7 8\n", 7},
      {"tab after the value", "processes 7\tx\n", 7},
      {"max", "processes 18446744073709551615\n", 18446744073709551615u},
      {"not a number", "processes 12a\n", std::nullopt},
      {"overflow", "processes 18446744073709551616\n", std::nullopt},
      {"lone sign", "processes +\n", std::nullopt},
      {"negative", "processes -5\n", std::nullopt},
      {"no value", "processes \n", std::nullopt},
      {"only the first line counts", "processes x\nprocesses 9\n", std::nullopt},
      {"word must be followed by a space", "processes\t9\nprocs 3\n", std::nullopt},
      {"no such line", "cpu 1 2\nctxt 5\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not UTF-8", "processes 9\n\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.content);
    EXPECT_EQ(read_process_counter(file.path()), c.expected);
  }
}

TEST(HostFileTest, ReadsTheWholeFileThroughOneKeptDescriptor) {
  // Sizes around the first read's buffer and well past it.
  for (const std::size_t size : {0uz, 255uz, 256uz, 257uz, 70000uz}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    // Newlines every 97 bytes keep the content from being uniform, so a misplaced chunk would
    // show.
    for (std::size_t i = 0; i < size; i += 97) content[i] = '\n';
    TempFile file(content);
    const HostFile host(file.path());
    // Starting from "stale" checks that a read replaces the string rather than appending to it.
    std::string got = "stale";
    ASSERT_TRUE(host.read(got));
    EXPECT_EQ(got, content);
    // Rewritten in place, longer and then shorter: each read sees the file as it is now.
    file.write(content + "tail");
    ASSERT_TRUE(host.read(got));
    EXPECT_EQ(got, content + "tail");
    file.write("short");
    ASSERT_TRUE(host.read(got));
    EXPECT_EQ(got, "short");
  }

  TempFile later;
  const HostFile host(later.path());
  std::string got;
  EXPECT_FALSE(host.read(got));  // missing: tried again next time
  later.write("processes 5\n");
  ASSERT_TRUE(host.read(got));
  EXPECT_EQ(process_counter_in(got), 5u);
  // Once open, the descriptor is kept: the unlinked file still reads.
  later.remove();
  ASSERT_TRUE(host.read(got));
  EXPECT_EQ(got, "processes 5\n");

  TempFile bad("9\xff\n");
  EXPECT_FALSE(HostFile(bad.path()).read(got));
}

TEST(HostFileTest, ProcStatRegeneratesOnEveryRead) {
  // /proc/stat is generated anew on each read, so the kept descriptor must still show the current
  // counter.
  const HostFile host("/proc/stat");
  std::string got;
  ASSERT_TRUE(host.read(got));
  const auto first = process_counter_in(got);
  ASSERT_TRUE(first.has_value());
  // std::system starts a shell, which adds at least one process to the counter.
  ASSERT_EQ(std::system("true"), 0);  // one more process started
  ASSERT_TRUE(host.read(got));
  const auto second = process_counter_in(got);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
}

TEST(SpawnRateTest, RateFromSuccessiveReadings) {
  const auto t0 = Clock::now();
  SpawnRateSample s;
  // The first reading has no earlier one to compare with, so it returns 0 and only stores the
  // count and time.
  EXPECT_EQ(spawn_rate_from(s, 1000, t0), 0.0);
  EXPECT_EQ(s.last_count, 1000u);
  EXPECT_EQ(s.last_at, t0);

  // (1100 − 1000) processes over 2 s gives 50 per second.
  EXPECT_EQ(spawn_rate_from(s, 1100, t0 + 2s), 50.0);
  // A counter that went down gives 0 and is stored.
  EXPECT_EQ(spawn_rate_from(s, 1000, t0 + 3s), 0.0);
  EXPECT_EQ(s.last_count, 1000u);
  // No time between readings gives 0.
  EXPECT_EQ(spawn_rate_from(s, 5000, t0 + 3s), 0.0);
  // The zero-interval reading was stored, so this rate is (5001 − 5000) over 0.5 s, which gives
  // 2.0.
  EXPECT_EQ(spawn_rate_from(s, 5001, t0 + 3s + 500ms), 2.0);
}

TEST(SpawnRateTest, FailedReadClearsTheSampleInsteadOfStoringZero) {
  const auto t0 = Clock::now();
  SpawnRateSample s;
  spawn_rate_from(s, 1000, t0);
  EXPECT_EQ(spawn_rate_from(s, std::nullopt, t0 + 1s), 0.0);
  EXPECT_FALSE(s.last_count.has_value());
  EXPECT_FALSE(s.last_at.has_value());
  // The next readable sample is a first sample: a stored 0 would have made
  // this 26442 processes in one second.
  EXPECT_EQ(spawn_rate_from(s, 26442, t0 + 2s), 0.0);
  EXPECT_EQ(s.last_count, 26442u);
}

TEST(SpawnRateTest, SamplesTheFile) {
  TempFile stat;
  // Only the stat path is set; spawn sampling does not use the load path or the processor count.
  const HostSources sources{stat.path(), "", std::nullopt};
  SpawnRateSample s;
  EXPECT_EQ(sample_spawn_rate(s, sources), 0.0);  // missing file
  EXPECT_FALSE(s.last_count.has_value());

  stat.write("processes 26442\n");
  EXPECT_EQ(sample_spawn_rate(s, sources), 0.0);
  EXPECT_EQ(s.last_count, 26442u);
  ASSERT_TRUE(s.last_at.has_value());

  stat.write("processes 900000000\n");
  // The jump from 26442 over the real time between the two calls gives a positive rate.
  EXPECT_GT(sample_spawn_rate(s, sources), 0.0);
  EXPECT_EQ(s.last_count, 900000000u);

  stat.remove();
  // Removing the file clears the sample, just as a failed read does.
  EXPECT_EQ(sample_spawn_rate(s, sources), 0.0);
  EXPECT_FALSE(s.last_count.has_value());
}

TEST(NormalizedLoadTest, LoadPerProcessorCappedAtOne) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::size_t cpus;
    double expected;
  };
  // The first field is divided by the processor count and capped at 1: 1.50 / 4 gives 0.375 and
  // 8.00 / 4 gives 1.0. Leading blanks are skipped, so 2.0 / 2 gives 1.0. Unreadable or missing
  // content gives 0, NaN caps at 1, and a count of zero is treated as one.
  const Case cases[] = {
      {"quarter", "1.50 0.80 0.60 1/234 5678\n", 4, 0.375},
      {"capped", "8.00 7.00 6.00 3/234 5678\n", 4, 1.0},
      {"one cpu", "0.95 0 0 1/1 1\n", 1, 0.95},
      {"empty", "", 4, 0.0},
      {"blank", "  \n", 4, 0.0},
      {"leading blanks", " 2.0 1 1\n", 2, 1.0},
      {"garbage", "abc 1 1\n", 4, 0.0},
      {"not UTF-8", "2.0 \xfe\n", 1, 0.0},
      {"nan caps at one", "nan 1 1\n", 1, 1.0},
      {"no file", std::nullopt, 4, 0.0},
      {"zero cpus count as one", "0.5 1 1\n", 0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    if (c.content) file.write(*c.content);
    EXPECT_EQ(normalized_load(HostSources{"", file.path(), c.cpus}), c.expected);
  }
  // The fixture's first field over two processors must come out as exactly 0.21.
  EXPECT_EQ(normalized_load(HostSources{"", fixture_path("core/fixtures/loadavg"), 2}), 0.21);
  // The host's own file and processor count.
  const double host = normalized_load();
  EXPECT_GE(host, 0.0);
  EXPECT_LE(host, 1.0);
}

TEST(OutcomeCountsTest, CountsFailuresAndSuccesses) {
  // Here true marks a success and false a failure, so {true, false, false} gives two failures and
  // one success.
  EXPECT_EQ(count_rpc_failures(OutcomeRing{true, false, false}), 2u);
  EXPECT_EQ(count_rpc_successes(OutcomeRing{true, false, false}), 1u);
  EXPECT_EQ(count_rpc_failures(OutcomeRing{}), 0u);
  EXPECT_EQ(count_rpc_successes(OutcomeRing{}), 0u);
}

}  // namespace
}  // namespace corvelin::core
