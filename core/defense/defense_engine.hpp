#pragma once
// The defense engine: turns a threat into a defense action (quarantine, alert
// or both), keeps the quarantine map that every request's source is checked
// against, and persists every change of that map to quarantine.json. It never
// fails: file trouble is logged and the map in memory stays authoritative. A
// file that could not be read is never replaced; a damaged one is moved aside,
// not lost, when the first change replaces it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_write.hpp"
#include "common/poison_mutex.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/defense/quarantine_file.hpp"
#include "core/records.hpp"

namespace corvelin::core {

struct DefenseDecision {
  DefenseAction action_type = DefenseAction::MonitorAndAlert;
  std::string target;  // the threat's source
  std::string reason;
  bool requires_approval = false;  // true exactly for MonitorAndAlert
};

class DefenseEngine {
 public:
  // Takes the thresholds and switches from `config` and loads the map from
  // quarantine.json in its data directory (no file at all when that is empty).
  // Loading changes nothing on disk. A damaged file gives an empty map and a
  // WARN; a file that cannot be read gives an empty map and the error below.
  explicit DefenseEngine(const Config& config);
  DefenseEngine(const DefenseEngine&) = delete;
  DefenseEngine& operator=(const DefenseEngine&) = delete;

  // Log the lifecycle lines; always succeed.
  std::expected<void, CoreError> start() const;
  std::expected<void, CoreError> stop() const;

  // Pure: strict comparisons of the threat's confidence with the bounds.
  DefenseDecision decide_defense_action(const Threat& threat) const;

  // Decides and, with automatic response on, applies the decision. Returns the
  // action decided (MonitorAndAlert when the engine is disabled); never fails.
  std::expected<DefenseAction, CoreError> respond(const Threat& threat);

  // Inserts or replaces the target's record and rewrites the file; a poisoned
  // map changes nothing.
  void quarantine_manual(const std::string& target, const std::string& reason, const std::string& threat_id);
  // True when the target was quarantined and has been removed (the file is
  // then rewritten); false otherwise or when the map is poisoned.
  bool release(const std::string& target);
  // Exact byte comparison; false when the map is poisoned.
  bool is_quarantined(const std::string& source) const;
  // The threat id of the source's record (exact byte comparison), in one
  // look at the map; nothing when it is not quarantined or the map is poisoned.
  std::optional<std::string> quarantine_threat_id(const std::string& source) const;
  // A copy of the whole map; empty when the map is poisoned.
  QuarantineMap quarantine_snapshot() const;

  bool enabled() const { return enabled_; }
  bool auto_response() const { return auto_response_; }
  double critical_threshold() const { return critical_threshold_; }
  double high_threshold() const { return high_threshold_; }
  const std::optional<std::filesystem::path>& quarantine_path() const { return quarantine_path_; }
  // Set when the quarantine file exists but could not be read: the map is
  // then empty although sources may be quarantined, so the caller decides
  // whether to go on. Such a file is never written.
  const std::optional<CoreError>& quarantine_read_error() const { return read_error_; }
  // How many times the file has been replaced (for benchmarks).
  std::uint64_t file_writes() const { return file_writes_.load(std::memory_order_relaxed); }

  // Test hooks: mark the map's lock as if a holder had failed inside it, and
  // turn automatic response off on an enabled engine.
  void poison_map_for_tests() { map_.poison(); }
  void set_auto_response_for_tests(bool on) { auto_response_ = on; }

 private:
  struct MapState {
    QuarantineMap map;
    std::uint64_t generation = 0;  // bumped by every change of `map`
  };

  void quarantine(const std::string& target, const Threat& threat);
  // Inserts or replaces one record; false when the lock is poisoned.
  bool insert_record(const std::string& target, const std::string& reason, const std::string& threat_id);
  // Writes the current map to the file, unless a newer one is there already.
  void persist();
  // Before the file is first replaced: clears temporary files of ended
  // writers and moves a damaged file aside. False when the damaged file
  // could not be moved, so that it is not destroyed. Needs file_mutex_.
  bool prepare_first_write();
  void send_alert(const Threat& threat, const DefenseDecision& decision) const;

  std::optional<std::filesystem::path> quarantine_path_;
  std::optional<CoreError> read_error_;  // set once at construction
  double critical_threshold_;
  double high_threshold_;
  bool enabled_;
  bool auto_response_;

  mutable PoisonMutex<MapState> map_;
  // Serialises writers of the file, taken only after map_ has been released.
  std::mutex file_mutex_;
  std::uint64_t written_generation_ = 0;  // guarded by file_mutex_: the map generation on disk
  bool damaged_on_disk_ = false;          // guarded by file_mutex_: the file's text did not read at load
  bool first_write_prepared_ = false;     // guarded by file_mutex_
  std::atomic<std::uint64_t> file_writes_{0};
};

// The defense state as reported: the configuration's switch, the engine's
// automatic response and a copy of the quarantine map.
struct DefenseStatus {
  bool enabled = false;
  bool auto_response = false;
  QuarantineMap quarantined;
};

// The engine's status with `auto_defense_enabled` as its "enabled".
DefenseStatus defense_status(const DefenseEngine& engine, bool auto_defense_enabled);

// {"auto_response", "enabled", "quarantined", "quarantined_count"}, each
// quarantined entry as {"reason", "source", "threat_id"}, in map order.
json::Json defense_status_to_json(const DefenseStatus& status);
json::Json defense_status_to_json(const DefenseEngine& engine, bool auto_defense_enabled);

}  // namespace corvelin::core
