#include "core/threats/samplers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>

#include "common/env.hpp"
#include "common/runtime.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace corvelin::core {

namespace {

// The whole file as UTF-8 text, or nothing. /proc files report no size, so
// read until end of file.
std::optional<std::string> read_text(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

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

std::optional<std::uint64_t> read_process_counter(const std::string& proc_stat_path) {
  const auto content = read_text(proc_stat_path);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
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

double sample_spawn_rate(SpawnRateSample& sample, const HostSources& sources) {
  const auto reading = read_process_counter(sources.proc_stat);
  return spawn_rate_from(sample, reading, std::chrono::steady_clock::now());
}

double normalized_load(const HostSources& sources) {
  double load = 0.0;
  if (const auto content = read_text(sources.loadavg)) {
    if (const auto first = piece(*content, 0)) load = env::parse_f64(*first).value_or(0.0);
  }
  std::size_t cpus = sources.cpus ? *sources.cpus : rt::available_cpus();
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
