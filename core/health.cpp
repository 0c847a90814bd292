/*
 * Builds service health reports and renders them as JSON. A report is changed by value: the rvalue
 * overloads of with_status and with_dependency modify the report and move it out. Each const&
 * overload copies the report and runs the rvalue overload on the copy, so the original stays as it
 * was. Times are wall-clock Durations since the Unix epoch. The report and each dependency object
 * write their status through json_field_health_status, so both share one status form.
 */
#include "core/health.hpp"

#include <array>
#include <utility>

#include "common/wall_time.hpp"

namespace corvelin::core {
namespace {

// Read at each call, so a report and each of its dependencies carry their own instants; a clock
// before the epoch yields zero.
Duration now_since_epoch() { return duration_since_epoch(WallTime::now()); }

Json dependency_json(const DependencyHealth& dep) {
  Json obj = Json::object();
  json_field_string(obj, "dependency_type", dep.dependency_type);
  json_field_duration(obj, "last_check", dep.last_check);
  if (dep.latency_ms) {
    json_field_u64(obj, "latency_ms", *dep.latency_ms);
  } else {
    // An unmeasured latency is written as an explicit null, so every dependency object has the
    // key.
    obj["latency_ms"] = nullptr;
  }
  json_field_string(obj, "name", dep.name);
  json_field_health_status(obj, dep.status);
  return obj;
}

}  // namespace

std::string_view health_status_name(const HealthStatus& status) {
  static constexpr std::array<std::string_view, 4> kNames{"Healthy", "Degraded", "Unhealthy", "Unknown"};
  // Indexes by Kind's underlying value (Healthy 0 through Unknown 3), so the array must stay in
  // the enum's declaration order.
  return kNames[static_cast<std::size_t>(status.kind)];
}

DependencyHealth DependencyHealth::healthy(std::string name, std::string dependency_type) {
  return {std::move(name), std::move(dependency_type), HealthStatus::healthy(), std::nullopt, now_since_epoch()};
}

DependencyHealth DependencyHealth::unhealthy(std::string name, std::string dependency_type, std::string reason) {
  return {std::move(name), std::move(dependency_type), HealthStatus::unhealthy(std::move(reason)), std::nullopt,
          now_since_epoch()};
}

HealthReport::HealthReport(std::string service_name) : name(std::move(service_name)), timestamp(now_since_epoch()) {}

HealthReport HealthReport::with_status(HealthStatus new_status) && {
  // Computed before the move below empties new_status; Degraded("disk slow") gives true, Unknown
  // gives false.
  readiness = new_status.kind == HealthStatus::Kind::Healthy || new_status.kind == HealthStatus::Kind::Degraded;
  status = std::move(new_status);
  return std::move(*this);
}

HealthReport HealthReport::with_status(HealthStatus new_status) const& {
  // HealthReport(*this) is a prvalue, so the call picks the && overload and only the copy changes.
  return HealthReport(*this).with_status(std::move(new_status));
}

HealthReport HealthReport::with_dependency(DependencyHealth dependency) && {
  dependencies.push_back(std::move(dependency));
  return std::move(*this);
}

HealthReport HealthReport::with_dependency(DependencyHealth dependency) const& {
  return HealthReport(*this).with_dependency(std::move(dependency));
}

void json_field_health_status(Json& obj, const HealthStatus& status) {
  const std::string name(health_status_name(status));
  // Healthy and Unknown carry no reason and become a bare string; the others nest their reason,
  // even an empty one, under their name.
  if (status.kind == HealthStatus::Kind::Healthy || status.kind == HealthStatus::Kind::Unknown) {
    obj["status"] = name;
    return;
  }
  Json reason = Json::object();
  json_field_string(reason, "reason", status.reason);
  Json wrapped = Json::object();
  wrapped[name] = std::move(reason);
  obj["status"] = std::move(wrapped);
}

Json health_report_to_json(const HealthReport& report) {
  Json deps = Json::array();
  for (const auto& dep : report.dependencies) deps.push_back(dependency_json(dep));
  Json details = Json::object();
  // Copied from a std::map, so the keys come out in sorted order.
  for (const auto& [key, value] : report.details) details[key] = value;

  Json obj = Json::object();
  obj["dependencies"] = std::move(deps);
  obj["details"] = std::move(details);
  obj["liveness"] = report.liveness;
  json_field_string(obj, "name", report.name);
  obj["readiness"] = report.readiness;
  json_field_health_status(obj, report.status);
  json_field_duration(obj, "timestamp", report.timestamp);
  json_field_string(obj, "version", report.version);
  return obj;
}

}  // namespace corvelin::core
