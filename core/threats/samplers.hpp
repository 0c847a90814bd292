#pragma once
// Small measurements of the host for the threat detector: the rate at which
// processes are started, the CPU load per processor, and the counts in the
// outbound-call outcome ring. None fails: whatever cannot be read counts as 0.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvelin::core {

// Where the host samplers read from; tests point these at fixture files.
struct HostSources {
  std::string proc_stat = "/proc/stat";
  std::string loadavg = "/proc/loadavg";
  // Processors to divide the load by; absent: those the process may run on.
  std::optional<std::size_t> cpus;
};

// A host file read whole, again and again, through one descriptor opened on
// the first read and kept: one pread per reading instead of an open, reads
// and a close. A file that cannot be opened is tried again on the next read.
class HostFile {
 public:
  explicit HostFile(std::string path) : path_(std::move(path)) {}
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // The whole file as UTF-8 text into `into`, whose storage is reused; false
  // when it cannot be opened or read or is not UTF-8. Any thread may read;
  // a file that needs more than one pread (larger than the last reading) is
  // consistent only for one reader at a time.
  bool read(std::string& into) const;

 private:
  int descriptor() const;

  const std::string path_;
  mutable std::atomic<int> fd_{-1};         // set once, by whichever opener wins
  mutable std::atomic<std::size_t> size_{0};  // of the last reading: the next one's buffer
};

// The previous reading of the host's process counter; both parts are
// present together or absent together.
struct SpawnRateSample {
  std::optional<std::uint64_t> last_count;
  std::optional<std::chrono::steady_clock::time_point> last_at;
};

// Outcomes of outbound calls, oldest first: true for a call that succeeded.
using OutcomeRing = std::deque<bool>;

// The "processes" counter of a /proc/stat text; nothing when it has no
// parsable counter.
std::optional<std::uint64_t> process_counter_in(std::string_view proc_stat);
// The same from a file; nothing when it cannot be read or is not UTF-8.
std::optional<std::uint64_t> read_process_counter(const HostFile& proc_stat);
std::optional<std::uint64_t> read_process_counter(const std::string& proc_stat_path);

// Processes started per second since the previous sample, and the new
// reading stored. A missing reading (an unreadable /proc/stat) clears the
// sample rather than storing 0: a stored 0 would make the next pass count
// every process since boot as started in that interval.
double sample_spawn_rate(SpawnRateSample& sample, const HostFile& proc_stat);
double sample_spawn_rate(SpawnRateSample& sample, const HostSources& sources = {});
// The same from a reading taken at `now`.
double spawn_rate_from(SpawnRateSample& sample, std::optional<std::uint64_t> reading,
                       std::chrono::steady_clock::time_point now);

// The processors the process may run on, read again at most once a second:
// asking the kernel on every detection pass costs a system call for an
// answer that changes only when the process's affinity is changed.
class CpuCount {
 public:
  std::size_t get() const;

 private:
  mutable std::atomic<std::size_t> count_{0};        // 0: not read yet
  mutable std::atomic<std::int64_t> read_at_ms_{0};  // coarse monotonic
};

// The one-minute load average per available processor, at most 1.0; 0.0
// when /proc/loadavg cannot be read or parsed. `cpus` as in HostSources.
double normalized_load(const HostFile& loadavg, std::optional<std::size_t> cpus);
double normalized_load(const HostSources& sources = {});

std::size_t count_rpc_failures(const OutcomeRing& ring);
std::size_t count_rpc_successes(const OutcomeRing& ring);

}  // namespace corvelin::core
