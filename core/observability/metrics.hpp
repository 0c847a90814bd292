#pragma once
// The core's security counters: nine lock-free counters raised one atomic
// addition at a time by whoever observes the event, read one by one into a
// snapshot (no consistency across counters is promised) and written as JSON.
#include <atomic>
#include <cstdint>
#include <expected>

#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "common/wall_time.hpp"
#include "core/records.hpp"

namespace corvelin::core {

using json::Json;
using json::JsonError;

struct MetricsSnapshot {
  std::uint64_t threats_detected = 0;
  std::uint64_t threats_mitigated = 0;
  std::uint64_t scans_performed = 0;
  std::uint64_t connections_quarantined = 0;
  std::uint64_t alerts_sent = 0;
  std::uint64_t requests_screened = 0;
  std::uint64_t allows = 0;
  std::uint64_t warns = 0;
  std::uint64_t blocks = 0;
  WallTime last_updated;  // when the counters were read
};

// Shared by handle between the facade and the request handlers.
struct SecurityMetrics {
  std::atomic<std::uint64_t> threats_detected{0};
  std::atomic<std::uint64_t> threats_mitigated{0};
  std::atomic<std::uint64_t> scans_performed{0};
  std::atomic<std::uint64_t> connections_quarantined{0};
  std::atomic<std::uint64_t> alerts_sent{0};
  std::atomic<std::uint64_t> requests_screened{0};
  std::atomic<std::uint64_t> allows{0};
  std::atomic<std::uint64_t> warns{0};
  std::atomic<std::uint64_t> blocks{0};  // reported, raised by nothing

  // Each counter loaded on its own, then the wall clock.
  MetricsSnapshot snapshot() const;
};

// One counted event (or `n`): a relaxed addition, since no reader relies on
// an order between counters.
inline void metric_add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// One defense response as the counters see it: every action mitigates the
// threat, the quarantining ones quarantine a connection, the alerting ones
// send an alert (Block: mitigated only).
void count_defense_action(SecurityMetrics& metrics, DefenseAction action);

// {"defense", "http" (only once a request was screened), "last_updated",
// "scanning", "threats"}; fails only for a clock before the Unix epoch.
std::expected<Json, JsonError> security_metrics_to_json(const MetricsSnapshot& snapshot);

}  // namespace corvelin::core
