#include "core/observability/metrics.hpp"

#include <utility>

#include "core/json_fields.hpp"

namespace corvelin::core {

namespace {

std::uint64_t load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

MetricsSnapshot SecurityMetrics::snapshot() const {
  MetricsSnapshot s;
  s.threats_detected = load(threats_detected);
  s.threats_mitigated = load(threats_mitigated);
  s.scans_performed = load(scans_performed);
  s.connections_quarantined = load(connections_quarantined);
  s.alerts_sent = load(alerts_sent);
  s.requests_screened = load(requests_screened);
  s.allows = load(allows);
  s.warns = load(warns);
  s.blocks = load(blocks);
  s.last_updated = WallTime::now();
  return s;
}

void count_defense_action(SecurityMetrics& metrics, DefenseAction action) {
  metric_add(metrics.threats_mitigated);
  if (action == DefenseAction::Quarantine || action == DefenseAction::QuarantineAndAlert) {
    metric_add(metrics.connections_quarantined);
  }
  if (action == DefenseAction::QuarantineAndAlert || action == DefenseAction::MonitorAndAlert) {
    metric_add(metrics.alerts_sent);
  }
}

std::expected<Json, JsonError> security_metrics_to_json(const MetricsSnapshot& snapshot) {
  Json obj = Json::object();
  if (auto written = json_field_time(obj, "last_updated", snapshot.last_updated); !written) {
    return std::unexpected(std::move(written.error()));
  }
  Json threats = Json::object();
  json_field_u64(threats, "detected", snapshot.threats_detected);
  json_field_u64(threats, "mitigated", snapshot.threats_mitigated);
  obj["threats"] = std::move(threats);

  Json scanning = Json::object();
  json_field_u64(scanning, "performed", snapshot.scans_performed);
  obj["scanning"] = std::move(scanning);

  Json defense = Json::object();
  json_field_u64(defense, "connections_quarantined", snapshot.connections_quarantined);
  json_field_u64(defense, "alerts_sent", snapshot.alerts_sent);
  obj["defense"] = std::move(defense);

  if (snapshot.requests_screened != 0) {
    Json http = Json::object();
    json_field_u64(http, "requests_screened", snapshot.requests_screened);
    json_field_u64(http, "allows", snapshot.allows);
    json_field_u64(http, "warns", snapshot.warns);
    json_field_u64(http, "blocks", snapshot.blocks);
    obj["http"] = std::move(http);
  }
  return obj;
}

}  // namespace corvelin::core
