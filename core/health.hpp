#pragma once
// The health report: whether the service is alive, ready and well, with one
// entry per dependency checked, stamped with the wall clock. Readiness follows
// the status whenever the status is set through with_status; the JSON form is
// a dynamic value with sorted keys and never fails.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "common/version.hpp"
#include "core/json_fields.hpp"

namespace corvelin::core {

struct HealthStatus {
  enum class Kind : std::uint8_t { Healthy, Degraded, Unhealthy, Unknown };

  Kind kind = Kind::Unknown;
  std::string reason;  // Degraded and Unhealthy only

  static HealthStatus healthy() { return {Kind::Healthy, {}}; }
  static HealthStatus degraded(std::string reason) { return {Kind::Degraded, std::move(reason)}; }
  static HealthStatus unhealthy(std::string reason) { return {Kind::Unhealthy, std::move(reason)}; }
  static HealthStatus unknown() { return {Kind::Unknown, {}}; }

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

// "Healthy", "Degraded", "Unhealthy", "Unknown".
std::string_view health_status_name(const HealthStatus& status);

struct DependencyHealth {
  std::string name;
  std::string dependency_type;
  HealthStatus status;
  std::optional<std::uint64_t> latency_ms;  // never measured here
  Duration last_check;                      // since the Unix epoch

  static DependencyHealth healthy(std::string name, std::string dependency_type);
  static DependencyHealth unhealthy(std::string name, std::string dependency_type, std::string reason);
};

struct HealthReport {
  std::string name;
  std::string version{VERSION};
  HealthStatus status;  // Unknown
  bool liveness = true;
  bool readiness = false;
  std::vector<DependencyHealth> dependencies;
  Duration timestamp;  // since the Unix epoch, taken at construction
  std::map<std::string, std::string> details;

  explicit HealthReport(std::string service_name);
  static HealthReport make(std::string service_name) { return HealthReport(std::move(service_name)); }

  // Replaces the status; readiness becomes true exactly for Healthy and
  // Degraded. Liveness is left as it is.
  HealthReport with_status(HealthStatus new_status) &&;
  HealthReport with_status(HealthStatus new_status) const&;
  // Appends the entry at the end of the dependencies.
  HealthReport with_dependency(DependencyHealth dependency) &&;
  HealthReport with_dependency(DependencyHealth dependency) const&;
};

// The "status" member: "Healthy" / "Unknown", or {"Degraded": {"reason": ...}}
// and {"Unhealthy": {"reason": ...}}.
void json_field_health_status(Json& obj, const HealthStatus& status);

Json health_report_to_json(const HealthReport& report);

}  // namespace corvelin::core
