#pragma once
// The records the core's engines exchange with one another and with callers:
// threats with their kinds and severities, observations of network (and HTTP)
// activity, behavioural deviations, screening verdicts, defense actions; their
// text forms and their JSON forms. JSON written here is a dynamic value whose
// objects keep their keys sorted; readers return the first error met, as the
// JSON reader's message, and build nothing partly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_error.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {

using json::Json;
using json::JsonError;

enum class ThreatSeverity : std::uint8_t { Low, Medium, High, Critical };

namespace threat_types {
struct UnknownLineage {
  std::string peer_id;
  std::optional<std::string> lineage;
};
struct BehaviorAnomaly {
  double deviation = 0;
  std::string behavior;
};
struct IntrusionAttempt {
  std::string attack_type;
  std::string signature;
};
struct DenialOfService {
  std::string resource;
  double current_level = 0;
};
struct TopologyViolation {
  std::vector<std::uint8_t> expected_path;
  std::vector<std::uint8_t> actual_path;
  std::vector<std::uint8_t> bypassed_layers;
};
struct ConfigurationDrift {
  std::string component;
  std::string expected;
  std::string observed;
};
struct ProcessSpawnAnomaly {
  double rate = 0;
  double threshold = 0;
};
struct HttpAnomaly {
  std::string dimension;
  double deviation = 0;
  std::string source_ip;
};
struct ConnectivityAnomaly {
  std::uint32_t failures = 0;
  std::uint32_t successes = 0;
  double failure_rate = 0;
  double threshold = 0;
};
}  // namespace threat_types

// The kind of a threat with its details; the variant index is the kind's value.
using ThreatType =
    std::variant<threat_types::UnknownLineage, threat_types::BehaviorAnomaly, threat_types::IntrusionAttempt,
                 threat_types::DenialOfService, threat_types::TopologyViolation,
                 threat_types::ConfigurationDrift, threat_types::ProcessSpawnAnomaly, threat_types::HttpAnomaly,
                 threat_types::ConnectivityAnomaly>;

struct Threat {
  std::string id;
  ThreatType threat_type;
  ThreatSeverity severity = ThreatSeverity::Low;
  std::string source;
  std::string target;
  WallTime detected_at;
  std::string description;
  double confidence = 0;
};

struct HttpObservation {
  double request_rate = 0;
  double error_rate_4xx = 0;
  double error_rate_5xx = 0;
  std::uint32_t path_diversity = 0;
  std::uint64_t avg_payload_bytes = 0;
  std::uint8_t method_diversity = 0;
};

struct Observation {
  double connection_rate = 0;
  std::uint64_t traffic_volume = 0;
  std::vector<std::uint16_t> ports_accessed;
  WallTime timestamp;
  std::optional<HttpObservation> http;
};

struct BehaviorDeviation {
  double deviation = 0;
  std::string behavior;
  double confidence = 0;
};

struct BaselineStats {
  double mean = 0;
  double std_dev = 0;
};

enum class ScreeningVerdict : std::uint8_t { Allow, Warn, Block };

enum class DefenseAction : std::uint8_t { Quarantine, QuarantineAndAlert, MonitorAndAlert, Block };

// Text forms: variant names ("Critical", "QuarantineAndAlert"), "allow"/"warn"/"block",
// the name of a threat kind ("BehaviorAnomaly"), and the debug form of a threat
// kind: ProcessSpawnAnomaly { rate: 75.5, threshold: 50.0 }.
std::string_view fmt_threat_severity(ThreatSeverity severity);
std::string_view fmt_defense_action(DefenseAction action);
std::string_view screening_verdict_name(ScreeningVerdict verdict);
std::string_view threat_type_name(const ThreatType& type);
std::string debug_threat_type(const ThreatType& type);

// JSON forms. Writing fails only for a time before the Unix epoch
// ("SystemTime must be later than UNIX_EPOCH").
std::expected<Json, JsonError> threat_to_json(const Threat& threat);
std::expected<Json, JsonError> threats_to_json(const std::vector<Threat>& threats);
Json deviations_to_json(const std::vector<BehaviorDeviation>& deviations);
Json threat_type_to_json(const ThreatType& type);

// Readers of request parameters (objects, or arrays of the members in
// declared order). `repeated` holds the keys the value's read saw twice: a
// member of a record given twice is refused ("duplicate field `{}`"), a key
// the record skips may repeat. What the service may keep of a record has a
// maximum (kept_limits.hpp), refused before it is copied: a threat's id and
// source, 1,024 bytes each, and its description, 4,096 ("id is longer than
// 1024 bytes"); an observation's ports_accessed, 65,536 entries
// ("ports_accessed has more than 65536 entries").
using json::RepeatedKeys;
std::expected<Observation, JsonError> observation_from_json(const Json& value,
                                                            const RepeatedKeys& repeated = RepeatedKeys::none());
std::expected<HttpObservation, JsonError> http_observation_from_json(
    const Json& value, const RepeatedKeys& repeated = RepeatedKeys::none());
std::expected<Threat, JsonError> threat_from_json(const Json& value,
                                                  const RepeatedKeys& repeated = RepeatedKeys::none());
std::expected<ThreatSeverity, JsonError> threat_severity_from_json(
    const Json& value, const RepeatedKeys& repeated = RepeatedKeys::none());
std::expected<ThreatType, JsonError> threat_type_from_json(const Json& value,
                                                           const RepeatedKeys& repeated = RepeatedKeys::none());
// The severity names exactly, case-sensitive.
std::expected<ThreatSeverity, JsonError> threat_severity_from_str(std::string_view name);

// Wall-clock times as {"nanos_since_epoch", "secs_since_epoch"}; reading
// accepts the object or a two-element array and carries surplus nanoseconds
// into the seconds.
std::expected<Json, JsonError> time_to_json(WallTime time);
std::expected<WallTime, JsonError> time_from_json(const Json& value,
                                                 const RepeatedKeys& repeated = RepeatedKeys::none());

}  // namespace corvelin::core
