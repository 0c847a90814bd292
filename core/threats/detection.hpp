#pragma once
// The threat detector: one detection pass runs eight checks of the service's
// own state in a fixed order (lineage, baseline, network, denial of service,
// process spawn, connectivity, topology, drift) and returns their threats in
// that order. A pass only reports; it never acts on what it finds.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async_rwlock.hpp"
#include "common/asio.hpp"
#include "common/poison_mutex.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/records.hpp"
#include "core/threats/behavioral.hpp"
#include "core/threats/genetic.hpp"
#include "core/threats/samplers.hpp"
#include "core/threats/shared_reading.hpp"

namespace corvelin::core {

// The comparison of one observed layer path with the configured one.
struct TopologyCheck {
  std::vector<std::uint8_t> expected_path;
  std::vector<std::uint8_t> actual_path;
  // Configured layers absent from the observed path, in configured order.
  std::vector<std::uint8_t> bypassed_layers;
  // Same length and the same bytes.
  bool valid = false;
};

TopologyCheck check_topology_path(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> observed);

// Observed layer paths waiting for the topology check; never more than this
// many are kept between two checks (the oldest give way).
inline constexpr std::size_t MAX_PENDING_PATHS = 1024;

// What one detection pass has found so far, with the pass's clock reading.
class PassFindings;

class ThreatDetector {
 public:
  using ObservedPaths = std::vector<std::vector<std::uint8_t>>;

  ThreatDetector(DetectionSettings settings, std::optional<std::string> lineage_id,
                 std::optional<std::vector<std::uint8_t>> topology_path, ConfigSnapshot baseline,
                 BehavioralProfiler profiler, LineageVerifier verifier, bool enabled, HostSources host = {});
  ThreatDetector(const ThreatDetector&) = delete;
  ThreatDetector& operator=(const ThreatDetector&) = delete;

  // Log only; they change nothing.
  void start() const;
  void stop() const;

  // One detection pass; any number may run at once. Fails only on a broken
  // spawn_tracker or observed_paths lock, and then returns no threats.
  Task<std::expected<std::vector<Threat>, CoreError>> detect() const;

  // Queues a layer path for the next topology check; nothing happens when
  // the list's lock is broken.
  void append_observed_path(std::vector<std::uint8_t> path) const;
  // Records one outbound call's outcome; the ring keeps the newest
  // connectivity_window outcomes. Nothing happens when its lock is broken.
  void record_rpc_outcome(bool success) const;

  // The behavioural baseline behind its reader-writer lock.
  RwLocked<BehavioralProfiler>& profiler() const { return profiler_; }
  bool enabled() const { return enabled_; }
  const DetectionSettings& settings() const { return settings_; }

  // The detector's mutexes, for inspection and for tests of broken locks.
  // Hold one at a time and never across a suspension.
  PoisonMutex<SpawnRateSample>& spawn_tracker() const { return spawn_tracker_; }
  PoisonMutex<ObservedPaths>& observed_paths() const { return observed_paths_; }
  PoisonMutex<OutcomeRing>& rpc_outcomes() const { return rpc_outcomes_; }

 private:
  Task<void> check_lineage(PassFindings& out) const;
  Task<void> check_baseline(PassFindings& out) const;
  Task<void> check_network(PassFindings& out) const;
  void check_denial_of_service(PassFindings& out) const;
  Task<std::expected<void, CoreError>> check_spawn_rate(PassFindings& out) const;
  // One spawn-rate reading; nothing when the tracker's lock is broken.
  std::optional<double> take_spawn_reading() const noexcept;
  void check_connectivity(PassFindings& out) const;
  std::expected<void, CoreError> check_topology(PassFindings& out) const;
  void check_drift(PassFindings& out) const;

  const DetectionSettings settings_;
  const ConfigSnapshot baseline_;
  const std::optional<std::string> lineage_id_;
  const std::optional<std::vector<std::uint8_t>> topology_path_;
  // What the drift check compares with the baseline: built from the members
  // above, which never change, so built once rather than on every pass.
  const ConfigSnapshot current_;
  const LineageVerifier verifier_;
  mutable RwLocked<BehavioralProfiler> profiler_;
  // Each guarded by its own mutex; a pass holds at most one lock at a time.
  mutable PoisonMutex<ObservedPaths> observed_paths_;
  mutable PoisonMutex<SpawnRateSample> spawn_tracker_;
  mutable PoisonMutex<OutcomeRing> rpc_outcomes_;
  // Passes that meet at the spawn check share one reading (nothing: the
  // tracker's lock is broken) instead of queueing on its mutex.
  mutable SharedReading<std::optional<double>> spawn_reading_;
  const bool enabled_;
  const HostSources host_;
  const HostFile proc_stat_;  // read under spawn_tracker_, in reading order
  const HostFile loadavg_;
  const CpuCount cpus_;  // when host_ names no count
};

}  // namespace corvelin::core
