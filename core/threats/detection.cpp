#include "core/threats/detection.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text_forms.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {

namespace {

constexpr const char* kThreats = "corvelin_core::threats";
constexpr const char* kDetection = "corvelin_core::threats::detection";

// Failure rates above this make a connectivity threat Critical.
constexpr double kConnectivityCritical = 0.8;

using text::fixed_f64;
namespace tt = threat_types;

// "[22, 3389]": the elements in decimal, as the descriptions print lists.
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", static_cast<unsigned>(items[i]));
  }
  out += ']';
  return out;
}

// Float fields of log events take their debug form (50.0, not 50).
log::Field f64_field(std::string_view name, double v) { return log::Field{name, text::debug_f64(v)}; }

ThreatSeverity anomaly_severity(double deviation, const DetectionSettings& s) {
  if (deviation > s.anomaly_high_deviation) return ThreatSeverity::High;
  if (deviation > s.anomaly_medium_deviation) return ThreatSeverity::Medium;
  return ThreatSeverity::Low;
}

}  // namespace

// The threats of one pass, in the order found. The wall clock is read once,
// for the first threat: every threat of the pass carries that reading as its
// detection time and in its id ("<prefix>-<microseconds>"), and a pass that
// finds nothing reads no clock.
class PassFindings {
 public:
  void add(std::string_view prefix, ThreatType type, ThreatSeverity severity, double confidence,
           std::string_view source, std::string_view target, std::string description) {
    if (!at_) {
      at_ = WallTime::now();
      stamp_ = fmt::format("-{}", at_->micros_since_epoch());
    }
    std::string id;
    id.reserve(prefix.size() + stamp_.size());
    id.append(prefix).append(stamp_);
    threats_.push_back(Threat{std::move(id), std::move(type), severity, std::string(source), std::string(target),
                              *at_, std::move(description), confidence});
  }

  std::vector<Threat>& threats() { return threats_; }

 private:
  std::vector<Threat> threats_;
  std::optional<WallTime> at_;
  std::string stamp_;  // "-<microseconds>"
};

TopologyCheck check_topology_path(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> observed) {
  TopologyCheck check;
  check.expected_path.assign(expected.begin(), expected.end());
  check.actual_path.assign(observed.begin(), observed.end());
  check.valid = std::ranges::equal(expected, observed);
  for (const std::uint8_t layer : expected) {
    if (std::ranges::find(observed, layer) == observed.end()) check.bypassed_layers.push_back(layer);
  }
  return check;
}

ThreatDetector::ThreatDetector(DetectionSettings settings, std::optional<std::string> lineage_id,
                               std::optional<std::vector<std::uint8_t>> topology_path, ConfigSnapshot baseline,
                               BehavioralProfiler profiler, LineageVerifier verifier, bool enabled, HostSources host)
    : settings_(std::move(settings)),
      baseline_(std::move(baseline)),
      lineage_id_(std::move(lineage_id)),
      topology_path_(std::move(topology_path)),
      current_{baseline_.features, thresholds_text(settings_), lineage_id_, topology_path_.has_value()},
      verifier_(std::move(verifier)),
      profiler_(std::move(profiler)),
      enabled_(enabled),
      host_(std::move(host)),
      proc_stat_(host_.proc_stat),
      loadavg_(host_.loadavg) {}

void ThreatDetector::start() const {
  if (!enabled_) {
    LOG_INFO(kThreats, "Threat detection disabled by config");
  } else {
    LOG_DEBUG(kThreats, "Threat detector starting");
  }
}

void ThreatDetector::stop() const { LOG_DEBUG(kThreats, "Threat detector stopping"); }

void ThreatDetector::append_observed_path(std::vector<std::uint8_t> path) const {
  auto paths = observed_paths_.lock();
  if (!paths) return;
  auto& list = **paths;
  // Paths are consumed only by topology checks; between two of them the
  // list must not grow without bound.
  if (list.size() >= MAX_PENDING_PATHS) list.erase(list.begin());
  list.push_back(std::move(path));
}

void ThreatDetector::record_rpc_outcome(bool success) const {
  auto ring = rpc_outcomes_.lock();
  if (!ring) return;
  auto& outcomes = **ring;
  outcomes.push_back(success);
  while (outcomes.size() > settings_.connectivity_window) outcomes.pop_front();
}

Task<std::expected<std::vector<Threat>, CoreError>> ThreatDetector::detect() const {
  if (!enabled_) co_return std::vector<Threat>{};
  PassFindings found;
  found.threats().reserve(8);
  co_await check_lineage(found);
  co_await check_baseline(found);
  co_await check_network(found);
  check_denial_of_service(found);
  if (auto spawn = co_await check_spawn_rate(found); !spawn) co_return std::unexpected(std::move(spawn.error()));
  check_connectivity(found);
  if (auto topology = check_topology(found); !topology) co_return std::unexpected(std::move(topology.error()));
  check_drift(found);
  std::vector<Threat>& threats = found.threats();
  if (!threats.empty()) LOG_WARN(kThreats, "Detected {} threats", threats.size());
  co_return std::move(threats);
}

// Check 1: is our own lineage id recognised? No lock is held while the
// verifier is asked.
Task<void> ThreatDetector::check_lineage(PassFindings& out) const {
  if (!lineage_id_) {
    LOG_DEBUG(kDetection, "Genetic threat detection: no lineage_id configured");
    co_return;
  }
  const std::string& id = *lineage_id_;
  const auto verdict = co_await verifier_.verify(id);
  if (!verdict) {
    const std::string reason = verdict.error().display();
    LOG_WARN(kDetection, "Lineage verifier unavailable: {} \u2014 degraded genetic detection", reason);
    std::string description =
        fmt::format("Lineage verifier unavailable ({}) \u2014 unable to confirm family membership", reason);
    out.add("genetic-degraded", tt::UnknownLineage{id, std::nullopt},
            ThreatSeverity::Medium, settings_.lineage_unverified_confidence, "verifier-unavailable",
            "self", std::move(description));
  } else if (*verdict) {
    LOG_DEBUG(kDetection, "Lineage verification passed for {}", id);
  } else {
    LOG_WARN(kDetection, "Lineage verification FAILED for {}", id);
    out.add("genetic-lineage", tt::UnknownLineage{id, std::nullopt},
            ThreatSeverity::Critical, settings_.genetic_confidence, id, "self",
            fmt::format("Lineage verification failed \u2014 identity '{}' not recognized", id));
  }
}

// Check 2: the newest observation scored against the window, under the
// profiler's read lock only for the scoring. The lock is tried first: it is
// nearly always free, and the try costs no coroutine frames.
Task<void> ThreatDetector::check_baseline(PassFindings& out) const {
  std::vector<BehaviorDeviation> deviations;
  {
    auto held = profiler_.try_read();
    if (!held) held.emplace(co_await profiler_.read());
    const auto& profiler = *held;
    if (!profiler->established()) {
      LOG_DEBUG(kDetection, "Baseline not established, learning normal behavior");
      co_return;
    }
    if (profiler->window().empty()) co_return;
    deviations = check_behavioral_deviation(*profiler, profiler->window().back());
  }
  for (auto& d : deviations) {
    std::string description = fmt::format("Behavioral anomaly detected: {}", d.behavior);
    out.add("anomaly", tt::BehaviorAnomaly{d.deviation, std::move(d.behavior)},
            anomaly_severity(d.deviation, settings_), d.confidence, "network", "local",
            std::move(description));
  }
}

// Check 3: sensitive ports and bulk transfer in the newest observation,
// whether or not the baseline is established.
Task<void> ThreatDetector::check_network(PassFindings& out) const {
  std::vector<std::uint16_t> sensitive;
  double rate = 0.0;
  std::uint64_t volume = 0;
  {
    auto held = profiler_.try_read();
    if (!held) held.emplace(co_await profiler_.read());
    const auto& profiler = *held;
    if (profiler->window().empty()) co_return;
    const Observation& newest = profiler->window().back();
    for (const std::uint16_t port : newest.ports_accessed) {
      // A port listed twice is counted twice.
      if (std::ranges::find(settings_.sensitive_ports, port) != settings_.sensitive_ports.end()) {
        sensitive.push_back(port);
      }
    }
    rate = newest.connection_rate;
    volume = newest.traffic_volume;
  }
  if (sensitive.size() >= 2) {
    const std::string ports = list_text(sensitive);
    out.add("intrusion-portscan",
            tt::IntrusionAttempt{"port-scan", fmt::format("sensitive-ports:{}", ports)},
            ThreatSeverity::High, settings_.port_scan_confidence, "network", "local",
            fmt::format("Access to multiple sensitive ports detected: {}", ports));
  }
  if (!(rate > 0.0) || volume <= settings_.exfil_min_bytes) co_return;
  const double ratio = static_cast<double>(volume) / rate;
  if (!(ratio > settings_.exfil_ratio_threshold)) co_return;
  const std::string shown = fixed_f64(ratio, 0);
  out.add("intrusion-exfil",
          tt::IntrusionAttempt{"data-exfiltration", fmt::format("high-volume-ratio:{}", shown)},
          ThreatSeverity::Medium, settings_.exfil_confidence, "network", "local",
          fmt::format("High traffic-to-connection ratio ({}) suggests bulk transfer", shown));
}

// Check 4: the host's CPU load per processor.
void ThreatDetector::check_denial_of_service(PassFindings& out) const {
  const double load = normalized_load(loadavg_, host_.cpus ? host_.cpus : std::optional(cpus_.get()));
  if (!(load > settings_.dos_load_threshold)) return;
  out.add("dos", tt::DenialOfService{"cpu", load}, ThreatSeverity::High,
          settings_.dos_confidence, "unknown", "local",
          fmt::format("High CPU usage detected: {}%", fixed_f64(load * 100.0, 1)));
}

std::optional<double> ThreatDetector::take_spawn_reading() const noexcept {
  auto tracker = spawn_tracker_.lock();
  if (!tracker) return std::nullopt;
  return sample_spawn_rate(**tracker, proc_stat_);
}

// Check 5: processes started per second since the previous pass. The /proc
// read happens under the tracker's lock so that concurrent passes measure
// from one another's readings; a pass that finds a reading under way takes
// that reading's rate when it is done, without holding its thread.
Task<std::expected<void, CoreError>> ThreatDetector::check_spawn_rate(PassFindings& out) const {
  // Named first: g++ 12 mishandles a capturing lambda built inside co_await.
  auto take = [this]() noexcept { return take_spawn_reading(); };
  const std::optional<double> reading = co_await spawn_reading_.get(take);
  if (!reading) co_return std::unexpected(CoreError::internal("spawn_tracker lock poisoned"));
  const double rate = *reading;
  const double threshold = settings_.spawn_rate_threshold;
  if (!(rate > threshold)) co_return std::expected<void, CoreError>{};
  LOG_WARN_F(kDetection, log::fields(f64_field("rate", rate), f64_field("threshold", threshold)),
             "Anomalous process spawn rate detected");
  out.add(
      "spawn-rate", tt::ProcessSpawnAnomaly{rate, threshold}, ThreatSeverity::High,
      settings_.spawn_confidence, "system", "local",
      fmt::format("Process spawn rate {}/s exceeds threshold {}/s \u2014 possible crash-loop", fixed_f64(rate, 1),
                  fixed_f64(threshold, 1)));
  co_return std::expected<void, CoreError>{};
}

// Check 6: the share of failed outbound calls among the recorded ones. A
// broken ring lock only skips the check.
void ThreatDetector::check_connectivity(PassFindings& out) const {
  std::size_t failures = 0;
  std::size_t successes = 0;
  double failure_rate = 0.0;
  {
    auto ring = rpc_outcomes_.lock();
    if (!ring) return;
    const OutcomeRing& outcomes = **ring;
    if (outcomes.size() < 3) return;
    failures = count_rpc_failures(outcomes);
    failure_rate = static_cast<double>(failures) / static_cast<double>(outcomes.size());
    if (!(failure_rate > settings_.connectivity_threshold)) return;
    successes = count_rpc_successes(outcomes);
  }
  const auto failures32 = static_cast<std::uint32_t>(failures);
  const auto successes32 = static_cast<std::uint32_t>(successes);
  const double threshold = settings_.connectivity_threshold;
  LOG_WARN_F(kDetection,
             log::fields(f64_field("failure_rate", failure_rate), log::display("failures", failures32),
                         log::display("successes", successes32), f64_field("threshold", threshold)),
             "Connectivity anomaly: outbound RPC failure rate exceeds threshold");
  const auto severity = failure_rate > kConnectivityCritical ? ThreatSeverity::Critical : ThreatSeverity::High;
  out.add(
      "connectivity", tt::ConnectivityAnomaly{failures32, successes32, failure_rate, threshold}, severity,
      settings_.connectivity_confidence, "infrastructure", "outbound-rpc",
      fmt::format("Outbound RPC failure rate {}% ({} failures / {} total) exceeds threshold {}% \u2014 possible "
                  "q-lith layer failure",
                  fixed_f64(failure_rate * 100.0, 0), failures32,
                  static_cast<std::uint64_t>(failures32) + successes32, fixed_f64(threshold * 100.0, 0)));
}

// Check 7: every observed layer path queued since the previous check, each
// examined by exactly one pass.
std::expected<void, CoreError> ThreatDetector::check_topology(PassFindings& out) const {
  if (!topology_path_) return {};
  ObservedPaths paths;
  {
    auto pending = observed_paths_.lock();
    if (!pending) return std::unexpected(CoreError::internal("observed_paths lock poisoned"));
    paths = std::exchange(**pending, {});
  }
  for (const auto& path : paths) {
    TopologyCheck check = check_topology_path(*topology_path_, path);
    if (check.valid) continue;
    const auto severity = check.bypassed_layers.empty() ? ThreatSeverity::Medium : ThreatSeverity::High;
    std::string description = fmt::format("Connection bypassed layers {}", list_text(check.bypassed_layers));
    out.add("topology-violation",
            tt::TopologyViolation{std::move(check.expected_path), std::move(check.actual_path),
                                  std::move(check.bypassed_layers)},
            severity, settings_.topology_confidence, "transport", "local", std::move(description));
  }
  return {};
}

// Check 8: the start-time fingerprint against one built from the settings
// this detector holds.
void ThreatDetector::check_drift(PassFindings& out) const {
  for (auto& item : ConfigSnapshot::diff(baseline_, current_)) {
    const bool identity = item.component == "features" || item.component == "lineage_id";
    const std::string prefix = fmt::format("drift-{}", item.component);
    std::string description = fmt::format("Configuration drift detected in '{}'", item.component);
    out.add(prefix,
            tt::ConfigurationDrift{std::move(item.component), std::move(item.expected), std::move(item.observed)},
            identity ? ThreatSeverity::High : ThreatSeverity::Medium, settings_.drift_confidence, "config", "self",
            std::move(description));
  }
}

}  // namespace corvelin::core
