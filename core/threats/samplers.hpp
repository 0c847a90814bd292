#pragma once
// Small measurements of the host for the threat detector: the rate at which
// processes are started, the CPU load per processor, and the counts in the
// outbound-call outcome ring. None fails: whatever cannot be read counts as 0.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace corvelin::core {

// Where the host samplers read from; tests point these at fixture files.
struct HostSources {
  std::string proc_stat = "/proc/stat";
  std::string loadavg = "/proc/loadavg";
  // Processors to divide the load by; absent: those the process may run on.
  std::optional<std::size_t> cpus;
};

// The previous reading of the host's process counter; both parts are
// present together or absent together.
struct SpawnRateSample {
  std::optional<std::uint64_t> last_count;
  std::optional<std::chrono::steady_clock::time_point> last_at;
};

// Outcomes of outbound calls, oldest first: true for a call that succeeded.
using OutcomeRing = std::deque<bool>;

// The "processes" counter of a /proc/stat text file; nothing when the file
// cannot be read, is not UTF-8, or has no parsable counter.
std::optional<std::uint64_t> read_process_counter(const std::string& proc_stat_path);

// Processes started per second since the previous sample, and the new
// reading stored. A missing reading (an unreadable /proc/stat) clears the
// sample rather than storing 0: a stored 0 would make the next pass count
// every process since boot as started in that interval.
double sample_spawn_rate(SpawnRateSample& sample, const HostSources& sources = {});
// The same from a reading taken at `now`.
double spawn_rate_from(SpawnRateSample& sample, std::optional<std::uint64_t> reading,
                       std::chrono::steady_clock::time_point now);

// The one-minute load average per available processor, at most 1.0; 0.0
// when /proc/loadavg cannot be read or parsed.
double normalized_load(const HostSources& sources = {});

std::size_t count_rpc_failures(const OutcomeRing& ring);
std::size_t count_rpc_successes(const OutcomeRing& ring);

}  // namespace corvelin::core
