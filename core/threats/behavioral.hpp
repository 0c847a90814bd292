#pragma once
// The behavioural baseline: a bounded window of recent observations, oldest
// first, and the z-score test of one observation against it. It does no I/O
// and never fails; its owner's reader-writer lock guards it (feeding and
// emptying need the write side, scoring and statistics the read side).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "core/records.hpp"

namespace corvelin::core {

// The port the synthetic seed uses when it is given port 0.
inline constexpr std::uint16_t SYNTHETIC_BASELINE_PORT = 9750;

// The measured dimensions, in the order they are scored. The HTTP ones range
// over the window observations that carry an HTTP part.
enum class BaselineDimension : std::uint8_t {
  ConnectionRate,
  TrafficVolume,
  PortDiversity,  // entries of ports_accessed, repeats counted
  HttpRequestRate,
  HttpPathDiversity,
  HttpErrorRate4xx,
};

class BehavioralProfiler {
 public:
  BehavioralProfiler(double sigma_threshold, std::size_t window_size, std::size_t min_observations,
                     std::uint16_t service_port);
  // The sigma threshold, window sizes and service port of the configuration;
  // the window starts empty (seeding is the caller's choice).
  static BehavioralProfiler from_config(const Config& config);

  // Appends the batch in order, then trims the oldest down to window_size;
  // logs "Baseline established with {} observations" whenever the window
  // then holds at least min_observations, an empty batch included.
  void observe(std::vector<Observation> batch);
  // One observation fed on its own: appended and trimmed like a batch of
  // one, without the established line.
  void observe_one(Observation observation);
  // Empties the window; the settings stay.
  void clear() { window_.clear(); }

  const std::deque<Observation>& window() const { return window_; }
  // At least min_observations observations are held.
  bool established() const { return window_.size() >= min_observations_; }

  // Mean and population standard deviation of one dimension over the
  // window; nothing when no observation applies.
  std::optional<BaselineStats> stats(BaselineDimension dimension) const;

  double sigma_threshold() const { return sigma_threshold_; }
  std::size_t window_size() const { return window_size_; }
  std::size_t min_observations() const { return min_observations_; }
  // The port a re-seed passes to synthetic_baseline.
  std::uint16_t service_port() const { return service_port_; }

 private:
  void trim();

  std::deque<Observation> window_;
  double sigma_threshold_;
  std::size_t window_size_;
  std::size_t min_observations_;
  std::uint16_t service_port_;
};

// Twelve fixed observations of ordinary activity on `port` (9750 for 0),
// all stamped with one reading of the wall clock and none with HTTP data.
std::vector<Observation> synthetic_baseline(std::uint16_t port);

// The dimensions on which `x` lies more than sigma_threshold standard
// deviations from the window's mean, in dimension order, at most one each;
// empty while the baseline is not established. `x` need not be in the window.
std::vector<BehaviorDeviation> check_behavioral_deviation(const BehavioralProfiler& profiler, const Observation& x);

// The HTTP dimensions alone (request rate, path diversity, 4xx rate) of one
// HTTP sample: the deviations check_behavioral_deviation gives for those
// dimensions, without scoring any network dimension.
std::vector<BehaviorDeviation> check_http_deviation(const BehavioralProfiler& profiler, const HttpObservation& h);

}  // namespace corvelin::core
