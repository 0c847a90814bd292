#pragma once
// The security core's configuration: built once per run from built-in
// defaults and the CORVELIN_* environment variables, never failing (a
// malformed number costs one WARN line and keeps its default). Also the
// owned-network boundary and the start-time fingerprint whose differences
// the drift check reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounds_settings.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {

struct ServiceSettings {
  std::string name = "Corvelin";
  std::string instance_id;  // 32 lower-case hex digits
  std::string log_level = "info";
  std::string data_dir = "./data";      // empty: no quarantine file
  std::string listen_addr = "127.0.0.1";
  std::uint16_t port = 0;               // seed port of the synthetic baseline; 0 stands for 9750
};

struct DetectionSettings {
  std::vector<std::uint16_t> sensitive_ports{22, 23, 3389, 445, 135};
  double sigma_threshold = 2.5;
  double anomaly_high_deviation = 5.0;
  double anomaly_medium_deviation = 3.0;
  double dos_load_threshold = 0.9;
  double dos_confidence = 0.8;
  double genetic_confidence = 0.95;
  std::uint64_t exfil_min_bytes = 100000;
  double exfil_ratio_threshold = 10000.0;
  double port_scan_confidence = 0.75;
  double exfil_confidence = 0.6;
  double lineage_unverified_confidence = 0.5;
  double topology_confidence = 0.9;
  double drift_confidence = 0.85;
  double defense_critical_confidence = 0.9;
  double defense_high_confidence = 0.7;
  double spawn_rate_threshold = 50.0;
  double spawn_confidence = 0.85;
  double connectivity_threshold = 0.5;
  double connectivity_confidence = 0.8;
  std::uint64_t connectivity_window = 20;
};

struct Config {
  ServiceSettings service;
  DetectionSettings detection;
  std::uint64_t behavioral_window = 100;
  std::uint64_t behavioral_min_obs = 10;
  std::uint64_t audit_log_capacity = 1024;
  // What callers can make the service hold and write: the message budget
  // and deadlines (for the process), the refusal entries' allowances.
  BoundsSettings bounds;
  std::optional<std::string> lineage_id;
  std::optional<std::vector<std::uint8_t>> topology_path;
  bool reconnaissance = true;
  bool threat_detection = true;
  bool auto_defense = true;
  bool observability = true;
  bool skip_synthetic_baseline = false;

  // Reads the environment (and the clock, for the instance id); logs
  // "ignoring malformed env var {}={}" at WARN for each malformed number.
  static Config from_env();
};

struct NetworkBoundary {
  std::vector<std::string> owned_networks;
  std::vector<std::string> managed_systems;  // always empty
  std::vector<std::string> excluded;         // always empty
};

// From CORVELIN_OWNED_NETWORKS: every comma-separated piece, trimmed, empty
// ones included; all lists empty when the variable is unset.
NetworkBoundary load_owned_networks();

struct ConfigDrift {
  std::string component;  // "features", "lineage_id", "topology_configured", "thresholds"
  std::string expected;
  std::string observed;
};

struct ConfigSnapshot {
  std::string features;    // {"reconnaissance":true,"threat_detection":true,...}
  std::string thresholds;  // sigma=2.50;dos=0.90;genetic=0.95
  std::optional<std::string> lineage_id;
  bool topology_configured = false;

  static ConfigSnapshot capture(const Config& config);
  // The differences from `first` to `second`, in the order features,
  // lineage_id, topology_configured, thresholds; empty when they agree.
  static std::vector<ConfigDrift> diff(const ConfigSnapshot& first, const ConfigSnapshot& second);
};

// "sigma={:.2};dos={:.2};genetic={:.2}" of the three settings.
std::string thresholds_text(const DetectionSettings& settings);

// Environment numbers for the core's settings: absent when unset or not
// UTF-8 (silently) or malformed (after the WARN line).
std::optional<double> env_f64(const char* name);
std::optional<std::uint64_t> env_usize(const char* name);

// CORVELIN_TOPOLOGY_PATH's rule: comma-separated pieces, trimmed, each an
// unsigned byte with an optional "+"; others dropped; absent when none parse.
std::optional<std::vector<std::uint8_t>> parse_topology_path(std::string_view text);

// The instance id of a run started at `now` by process `pid`: the keyed-zero
// SipHash-1-3 of the nanoseconds since the epoch (0 before it, 16 bytes
// little-endian) and the pid (4 bytes little-endian), then the same for one
// nanosecond later, as two 16-digit lower-case hex halves.
std::string make_instance_id(WallTime now, std::uint32_t pid);

}  // namespace corvelin::core
