#include "core/threats/samplers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string_view>

#include "common/env.hpp"
#include "common/runtime.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace corvelin::core {

namespace {

// Where a file's first reading starts, before its size is known.
constexpr std::size_t kFirstReadSize = 256;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The index-th whitespace-separated piece of `s` (0 for the first).
std::optional<std::string_view> piece(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t seen = 0;; ++seen) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size()) return std::nullopt;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (seen == index) return s.substr(start, i - start);
  }
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  if (ns <= 0) return 0.0;
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

HostFile::~HostFile() {
  if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
}

int HostFile::descriptor() const {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  UniqueFd opened(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened.valid()) return -1;
  // Two first readers may both open; the loser closes its own descriptor.
  if (fd_.compare_exchange_strong(fd, opened.get(), std::memory_order_acq_rel)) return opened.release();
  return fd;
}

bool HostFile::read(std::string& into) const {
  into.clear();
  const int fd = descriptor();
  if (fd < 0) return false;
  // Room for a little more than the last reading, so that one pread reads
  // it all: a read shorter than asked means the end of the file, for
  // regular files and for /proc's generated ones alike (which regenerate
  // their text on every read from offset 0).
  const std::size_t last = size_.load(std::memory_order_relaxed);
  into.resize(std::max(kFirstReadSize, last + last / 4 + 64));
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      into.clear();
      return false;
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || got < into.size()) break;
    into.resize(into.size() * 2);
  }
  into.resize(got);
  size_.store(got, std::memory_order_relaxed);
  return utf8::is_valid(into);
}

std::optional<std::uint64_t> read_process_counter(const HostFile& proc_stat) {
  std::string content;
  if (!proc_stat.read(content)) return std::nullopt;
  return process_counter_in(content);
}

std::optional<std::uint64_t> read_process_counter(const std::string& proc_stat_path) {
  return read_process_counter(HostFile(proc_stat_path));
}

std::optional<std::uint64_t> process_counter_in(std::string_view proc_stat) {
  std::string_view rest = proc_stat;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("processes ")) continue;
    // Only the first such line counts.
    const auto value = piece(line, 1);
    if (!value) return std::nullopt;
    return env::parse_unsigned<std::uint64_t>(*value);
  }
  return std::nullopt;
}

double spawn_rate_from(SpawnRateSample& sample, std::optional<std::uint64_t> reading,
                       std::chrono::steady_clock::time_point now) {
  if (!reading) {
    sample = SpawnRateSample{};
    return 0.0;
  }
  double rate = 0.0;
  if (sample.last_count && sample.last_at && *reading >= *sample.last_count) {
    const double elapsed = seconds_between(*sample.last_at, now);
    if (elapsed > 0.0) rate = static_cast<double>(*reading - *sample.last_count) / elapsed;
  }
  sample.last_count = reading;
  sample.last_at = now;
  return rate;
}

double sample_spawn_rate(SpawnRateSample& sample, const HostFile& proc_stat) {
  const auto reading = read_process_counter(proc_stat);
  return spawn_rate_from(sample, reading, std::chrono::steady_clock::now());
}

double sample_spawn_rate(SpawnRateSample& sample, const HostSources& sources) {
  return sample_spawn_rate(sample, HostFile(sources.proc_stat));
}

namespace {

// The kernel's last tick in milliseconds: read without the clock source,
// which on some virtual machines costs a system call.
std::int64_t coarse_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

constexpr std::int64_t kCpuCountRefreshMs = 1000;

}  // namespace

std::size_t CpuCount::get() const {
  const std::int64_t now = coarse_ms();
  std::size_t count = count_.load(std::memory_order_relaxed);
  if (count != 0 && now - read_at_ms_.load(std::memory_order_relaxed) < kCpuCountRefreshMs) return count;
  count = rt::available_cpus();
  count_.store(count, std::memory_order_relaxed);
  read_at_ms_.store(now, std::memory_order_relaxed);
  return count;
}

double normalized_load(const HostSources& sources) { return normalized_load(HostFile(sources.loadavg), sources.cpus); }

double normalized_load(const HostFile& loadavg, std::optional<std::size_t> cpus_given) {
  double load = 0.0;
  std::string content;
  if (loadavg.read(content)) {
    if (const auto first = piece(content, 0)) load = env::parse_f64(*first).value_or(0.0);
  }
  std::size_t cpus = cpus_given ? *cpus_given : rt::available_cpus();
  if (cpus == 0) cpus = 1;
  // fmin, not std::min: a NaN load caps at 1.0 instead of passing through.
  return std::fmin(load / static_cast<double>(cpus), 1.0);
}

std::size_t count_rpc_failures(const OutcomeRing& ring) {
  return static_cast<std::size_t>(std::count(ring.begin(), ring.end(), false));
}

std::size_t count_rpc_successes(const OutcomeRing& ring) {
  return static_cast<std::size_t>(std::count(ring.begin(), ring.end(), true));
}

}  // namespace corvelin::core
