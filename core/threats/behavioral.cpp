/*
 * Keeps a bounded window of recent observations and scores one observation against it, dimension
 * by dimension, by its z-score from the window's mean and population standard deviation. observe
 * and observe_one append at the back and then trim from the front. stats recomputes everything in
 * one pass on each call, so nothing is cached between feeds. check_behavioral_deviation and
 * check_http_deviation both return nothing until the window holds min_observations, and then send
 * each dimension through the shared score helper. synthetic_baseline supplies twelve seed rows
 * with no HTTP part.
 */
#include "core/threats/behavioral.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text_forms.hpp"

namespace corvelin::core {

namespace {

using text::fixed_f64;

// The value of a dimension for one observation; nothing when the
// observation has no HTTP part and the dimension needs one.
std::optional<double> value_of(BaselineDimension dimension, const Observation& o) {
  // HTTP dimensions return nothing for observations without an HTTP part, so their statistics
  // cover only the observations that have one.
  switch (dimension) {
    case BaselineDimension::ConnectionRate:
      return o.connection_rate;
    case BaselineDimension::TrafficVolume:
      return static_cast<double>(o.traffic_volume);
    case BaselineDimension::PortDiversity:
      return static_cast<double>(o.ports_accessed.size());
    case BaselineDimension::HttpRequestRate:
      if (o.http) return o.http->request_rate;
      return std::nullopt;
    case BaselineDimension::HttpPathDiversity:
      if (o.http) return static_cast<double>(o.http->path_diversity);
      return std::nullopt;
    case BaselineDimension::HttpErrorRate4xx:
      if (o.http) return o.http->error_rate_4xx;
      return std::nullopt;
  }
  return std::nullopt;
}

// One pass over the window. The squares are accumulated with fused
// multiply-adds and the variance is taken as one fused operation, so that a
// window of equal values gives exactly 0; rounding below 0 (or NaN) counts as 0.
std::optional<BaselineStats> window_stats(const std::deque<Observation>& window, BaselineDimension dimension) {
  std::size_t n = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  for (const auto& o : window) {
    const auto v = value_of(dimension, o);
    if (!v) continue;
    ++n;
    sum += *v;
    // Example: the values 2 and 4 give n = 2, sum = 6, sum_sq = 20.
    sum_sq = std::fma(*v, *v, sum_sq);
  }
  if (n == 0) return std::nullopt;
  const double count = static_cast<double>(n);
  const double mean = sum / count;
  // This computes E[x²] − mean². For 2 and 4: 20/2 − 3·3 = 1, so std_dev is 1.
  double variance = std::fma(-mean, mean, sum_sq / count);
  if (std::isnan(variance) || variance < 0.0) variance = 0.0;
  return BaselineStats{mean, std::sqrt(variance)};
}

// The deviation of `x` in one dimension, when it exceeds the threshold.
// `describe(mean, std_dev)` builds the text only for a deviation returned.
template <class Describe>
void score(const BehavioralProfiler& profiler, BaselineDimension dimension, double x, Describe describe,
           std::vector<BehaviorDeviation>& out) {
  const auto stats = profiler.stats(dimension);
  if (!stats) return;
  // A std_dev of 0 with x off the mean gives an infinite z, which beats any finite sigma, so its
  // confidence becomes 1.0. Example: mean 3, sd 1, sigma 2, x = 5.5 gives z = 2.5 and confidence
  // 2.5/4 = 0.625.
  const double z = std::fabs(x - stats->mean) / stats->std_dev;
  const double sigma = profiler.sigma_threshold();
  // A NaN z-score (0 / 0: x on a flat baseline) compares false here.
  if (!(z > sigma)) return;
  // fmin takes 1.0 over a NaN quotient (an infinite z over an infinite sigma).
  const double confidence = std::fmin(z / (2.0 * sigma), 1.0);
  out.push_back(BehaviorDeviation{z, describe(stats->mean, stats->std_dev), confidence});
}

// Dimensions 4 to 6, scored against the window observations with an HTTP part.
void append_http_deviations(const BehavioralProfiler& profiler, const HttpObservation& h,
                            std::vector<BehaviorDeviation>& out) {
  using D = BaselineDimension;
  score(profiler, D::HttpRequestRate, h.request_rate, [&](double mean, double sd) {
    return fmt::format("Unusual HTTP request rate: {}/s (baseline: {}\u00b1{})", fixed_f64(h.request_rate, 1),
                       fixed_f64(mean, 1), fixed_f64(sd, 1));
  }, out);
  score(profiler, D::HttpPathDiversity, static_cast<double>(h.path_diversity), [&](double mean, double sd) {
    return fmt::format("Unusual HTTP path diversity: {} paths (baseline: {}\u00b1{})", h.path_diversity,
                       fixed_f64(mean, 1), fixed_f64(sd, 1));
  }, out);
  // The rates are scored as fractions and shown as percentages.
  score(profiler, D::HttpErrorRate4xx, h.error_rate_4xx, [&](double mean, double sd) {
    return fmt::format("Unusual HTTP 4xx error rate: {}% (baseline: {}%\u00b1{}%)",
                       fixed_f64(h.error_rate_4xx * 100.0, 1), fixed_f64(mean * 100.0, 1), fixed_f64(sd * 100.0, 1));
  }, out);
}

}  // namespace

BehavioralProfiler::BehavioralProfiler(double sigma_threshold, std::size_t window_size,
                                       std::size_t min_observations, std::uint16_t service_port)
    : sigma_threshold_(sigma_threshold),
      window_size_(window_size),
      min_observations_(min_observations),
      service_port_(service_port) {}

BehavioralProfiler BehavioralProfiler::from_config(const Config& config) {
  // The window and minimum counts from the configuration are cast to size_t; the window starts
  // empty.
  return BehavioralProfiler(config.detection.sigma_threshold, static_cast<std::size_t>(config.behavioral_window),
                            static_cast<std::size_t>(config.behavioral_min_obs), config.service.port);
}

void BehavioralProfiler::observe(std::vector<Observation> batch) {
  for (auto& o : batch) window_.push_back(std::move(o));
  // Trimming runs once, after the whole batch, so a batch longer than window_size leaves only its
  // last window_size entries.
  trim();
  if (established()) LOG_INFO(kBehavioralTarget, "Baseline established with {} observations", window_.size());
}

void BehavioralProfiler::observe_one(Observation observation) {
  window_.push_back(std::move(observation));
  trim();
}

// With window_size 0, every observation is dropped as soon as it is added.
void BehavioralProfiler::trim() {
  while (window_.size() > window_size_) window_.pop_front();
}

std::optional<BaselineStats> BehavioralProfiler::stats(BaselineDimension dimension) const {
  return window_stats(window_, dimension);
}

std::vector<Observation> synthetic_baseline(std::uint16_t port) {
  // Port 0 is replaced, so the seed never lists 0 as the service port. Seed rows can still list
  // port 0 as a second entry.
  const std::uint16_t p = port == 0 ? SYNTHETIC_BASELINE_PORT : port;
  const WallTime now = WallTime::now();
  struct Row {
    double rate;
    std::uint64_t volume;
    std::vector<std::uint16_t> ports;
  };
  const Row rows[] = {
      {3.2, 2048, {p}},    {2.8, 1536, {p, 0}}, {4.1, 3072, {p}},    {3.5, 2560, {p, 0}},
      {5.0, 4096, {p}},    {2.1, 1024, {0}},    {4.8, 3584, {p, 0}}, {3.9, 2816, {p}},
      {2.5, 1280, {0}},    {4.3, 3328, {p}},    {3.0, 2048, {p, 0}}, {5.2, 4352, {p}},
  };
  std::vector<Observation> out;
  out.reserve(std::size(rows));
  // Each row becomes connection_rate, traffic_volume and ports_accessed with no HTTP part. A
  // window seeded only this way has no statistics for the HTTP dimensions, so those are never
  // scored.
  for (const auto& r : rows) out.push_back(Observation{r.rate, r.volume, r.ports, now, std::nullopt});
  return out;
}

std::vector<BehaviorDeviation> check_behavioral_deviation(const BehavioralProfiler& profiler, const Observation& x) {
  std::vector<BehaviorDeviation> out;
  // This gate comes before any statistics are computed, so an unestablished profiler costs only a
  // size comparison.
  if (!profiler.established()) return out;
  using D = BaselineDimension;

  score(profiler, D::ConnectionRate, x.connection_rate, [&](double mean, double sd) {
    return fmt::format("Unusual connection rate: {}/s (baseline: {}\u00b1{})", fixed_f64(x.connection_rate, 2),
                       fixed_f64(mean, 2), fixed_f64(sd, 2));
  }, out);
  score(profiler, D::TrafficVolume, static_cast<double>(x.traffic_volume), [&](double mean, double sd) {
    return fmt::format("Unusual traffic volume: {} B/s (baseline: {}\u00b1{})", x.traffic_volume, fixed_f64(mean, 0),
                       fixed_f64(sd, 0));
  }, out);
  // PortDiversity counts entries, so a port repeated in ports_accessed counts more than once.
  const std::size_t ports = x.ports_accessed.size();
  score(profiler, D::PortDiversity, static_cast<double>(ports), [&](double mean, double sd) {
    return fmt::format("Unusual port diversity: {} ports (baseline: {}\u00b1{})", ports, fixed_f64(mean, 1),
                       fixed_f64(sd, 1));
  }, out);

  // The HTTP dimensions are scored only when x has an HTTP part. Each one is skipped if no window
  // observation has an HTTP part.
  if (x.http) append_http_deviations(profiler, *x.http, out);
  return out;
}

std::vector<BehaviorDeviation> check_http_deviation(const BehavioralProfiler& profiler, const HttpObservation& h) {
  std::vector<BehaviorDeviation> out;
  // This is the same established gate and the same HTTP scoring as in check_behavioral_deviation,
  // so both give identical HTTP deviations for the same sample.
  if (profiler.established()) append_http_deviations(profiler, h, out);
  return out;
}

}  // namespace corvelin::core
