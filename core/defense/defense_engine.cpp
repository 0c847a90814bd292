#include "core/defense/defense_engine.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text_forms.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {
namespace {

constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

// What persist needs from under the map lock: the serialised map and the
// generation it shows.
struct MapImage {
  std::expected<std::string, json::JsonError> text;
  std::uint64_t generation;
};

void ensure_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) LOG_WARN(kDefenseTarget, "Quarantine persist dir creation failed: {}", IoError::from_error_code(ec).display());
}

}  // namespace

DefenseEngine::DefenseEngine(const Config& config)
    : quarantine_path_(quarantine_file_path(config.service.data_dir)),
      critical_threshold_(config.detection.defense_critical_confidence),
      high_threshold_(config.detection.defense_high_confidence),
      enabled_(config.auto_defense),
      auto_response_(config.auto_defense) {
  if (!quarantine_path_) return;
  auto loaded = load_quarantine_file(*quarantine_path_);
  if (!loaded) {
    read_error_ = CoreError::defense(
        fmt::format("cannot read quarantine file {}: {}", quarantine_path_->string(), loaded.error().display()));
    return;
  }
  if (loaded->damage) {
    LOG_WARN(kDefenseTarget, "Quarantine file {} is damaged ({}); starting with an empty quarantine map",
             quarantine_path_->string(), loaded->damage->display());
    damaged_on_disk_ = true;
  }
  if (auto guard = map_.lock()) (*guard)->map = std::move(loaded->map);
}

std::expected<void, CoreError> DefenseEngine::start() const {
  if (!enabled_) {
    LOG_INFO(kDefenseTarget, "Defense engine disabled by config");
  } else {
    LOG_DEBUG(kDefenseTarget, "Defense engine starting");
  }
  return {};
}

std::expected<void, CoreError> DefenseEngine::stop() const {
  LOG_DEBUG(kDefenseTarget, "Defense engine stopping");
  return {};
}

DefenseDecision DefenseEngine::decide_defense_action(const Threat& threat) const {
  // Strict comparisons: a confidence at the bound, or NaN, is not above it.
  if (threat.severity == ThreatSeverity::High && threat.confidence > high_threshold_) {
    return {DefenseAction::QuarantineAndAlert, threat.source, "High severity threat: " + threat.description, false};
  }
  if (threat.severity == ThreatSeverity::Critical && threat.confidence > critical_threshold_) {
    return {DefenseAction::Quarantine, threat.source, "Critical threat detected: " + threat.description, false};
  }
  return {DefenseAction::MonitorAndAlert, threat.source, "Potential threat detected: " + threat.description, true};
}

std::expected<DefenseAction, CoreError> DefenseEngine::respond(const Threat& threat) {
  if (!enabled_) {
    LOG_DEBUG(kDefenseTarget, "Defense engine disabled, threat logged only");
    return DefenseAction::MonitorAndAlert;
  }
  LOG_WARN(kDefenseTarget, "Processing threat response: {} (severity: {}, confidence: {})",
           debug_threat_type(threat.threat_type), fmt_threat_severity(threat.severity),
           text::display_f64(threat.confidence));
  const DefenseDecision decision = decide_defense_action(threat);
  if (!auto_response_) {
    LOG_INFO(kDefenseTarget, "Automatic response off, not applying {} to {} (reason: {})",
             fmt_defense_action(decision.action_type), decision.target, decision.reason);
    return decision.action_type;
  }
  switch (decision.action_type) {
    case DefenseAction::QuarantineAndAlert:
      quarantine(decision.target, threat);
      send_alert(threat, decision);
      LOG_WARN(kDefenseTarget, "Quarantined and alerted for {} (reason: {})", decision.target, decision.reason);
      break;
    case DefenseAction::MonitorAndAlert:
      send_alert(threat, decision);
      LOG_INFO(kDefenseTarget, "Monitoring connection from {} (reason: {})", decision.target, decision.reason);
      break;
    case DefenseAction::Quarantine:
    case DefenseAction::Block:  // never decided; refusing a source is what a quarantine does
      quarantine(decision.target, threat);
      LOG_WARN(kDefenseTarget, "Quarantined connection from {} (reason: {})", decision.target, decision.reason);
      break;
  }
  return decision.action_type;
}

void DefenseEngine::quarantine(const std::string& target, const Threat& threat) {
  if (!insert_record(target, threat.description, threat.id)) {
    LOG_ERROR(kDefenseTarget, "Quarantine map poisoned, cannot quarantine {}: {}", target, kPoisonedText);
    return;
  }
  persist();
  LOG_DEBUG(kDefenseTarget, "Quarantining connection from {}", target);
}

void DefenseEngine::quarantine_manual(const std::string& target, const std::string& reason,
                                      const std::string& threat_id) {
  if (insert_record(target, reason, threat_id)) persist();
}

bool DefenseEngine::insert_record(const std::string& target, const std::string& reason,
                                  const std::string& threat_id) {
  auto guard = map_.lock();
  if (!guard) return false;
  (*guard)->map.insert_or_assign(target, QuarantineRecord{target, WallTime::now(), reason, threat_id});
  ++(*guard)->generation;
  return true;
}

bool DefenseEngine::release(const std::string& target) {
  {
    auto guard = map_.lock();
    if (!guard || (*guard)->map.erase(target) == 0) return false;
    ++(*guard)->generation;
  }
  persist();
  return true;
}

bool DefenseEngine::is_quarantined(const std::string& source) const {
  auto guard = map_.lock();
  return guard && (*guard)->map.contains(source);
}

std::optional<std::string> DefenseEngine::quarantine_threat_id(const std::string& source) const {
  auto guard = map_.lock();
  if (!guard) return std::nullopt;
  const auto found = (*guard)->map.find(source);
  if (found == (*guard)->map.end()) return std::nullopt;
  return found->second.threat_id;
}

QuarantineMap DefenseEngine::quarantine_snapshot() const {
  auto guard = map_.lock();
  if (!guard) return {};
  return (*guard)->map;
}

// The map is serialised under its lock, so the text is one consistent state;
// the slow part (directory, write, two flushes) runs under the file mutex
// alone, so source checks never wait for the disk. Concurrent persists may
// reach the file mutex in any order: the generation check keeps an older
// state from replacing a newer one that is already on disk.
void DefenseEngine::persist() {
  if (!quarantine_path_) return;
  if (read_error_) {
    // Replacing it would drop whatever sources it holds.
    LOG_WARN(kDefenseTarget, "Quarantine persist skipped: {}", read_error_->message());
    return;
  }
  std::optional<MapImage> image;
  {
    auto guard = map_.lock();
    if (!guard) return;
    image.emplace(MapImage{quarantine_map_to_text((*guard)->map), (*guard)->generation});
  }
  if (!image->text) {
    LOG_WARN(kDefenseTarget, "Quarantine serialize failed: {}", image->text.error().display());
    return;
  }
  std::lock_guard file_lock(file_mutex_);
  if (written_generation_ >= image->generation) return;
  ensure_parent_dir(*quarantine_path_);
  if (!first_write_prepared_ && !prepare_first_write()) return;
  if (auto written = replace_file_atomically(*quarantine_path_, *image->text); !written) {
    LOG_WARN(kDefenseTarget, "Quarantine persist failed: {}", written.error().display());
    return;
  }
  written_generation_ = image->generation;
  file_writes_.fetch_add(1, std::memory_order_relaxed);
}

bool DefenseEngine::prepare_first_write() {
  remove_stale_temp_files(*quarantine_path_);
  if (damaged_on_disk_) {
    auto moved = move_aside(*quarantine_path_);
    if (moved) {
      LOG_WARN(kDefenseTarget, "Moved damaged quarantine file {} to {} before replacing it", quarantine_path_->string(),
               moved->string());
    } else if (moved.error().kind() != IoError::Kind::NotFound) {
      LOG_WARN(kDefenseTarget, "Quarantine persist failed: could not move damaged file {} aside: {}",
               quarantine_path_->string(), moved.error().display());
      return false;
    }
    damaged_on_disk_ = false;
  }
  first_write_prepared_ = true;
  return true;
}

void DefenseEngine::send_alert(const Threat& threat, const DefenseDecision& decision) const {
  LOG_INFO(kDefenseTarget, "ALERT: Threat detected - {} from {} (action: {})", debug_threat_type(threat.threat_type),
           threat.source, fmt_defense_action(decision.action_type));
}

DefenseStatus defense_status(const DefenseEngine& engine, bool auto_defense_enabled) {
  return DefenseStatus{auto_defense_enabled, engine.auto_response(), engine.quarantine_snapshot()};
}

json::Json defense_status_to_json(const DefenseStatus& status) {
  json::Json entries = json::Json::array();
  for (const auto& [target, record] : status.quarantined) {
    entries.push_back(
        json::Json{{"source", record.source}, {"reason", record.reason}, {"threat_id", record.threat_id}});
  }
  json::Json out = json::Json::object();
  out["enabled"] = status.enabled;
  out["auto_response"] = status.auto_response;
  out["quarantined_count"] = static_cast<std::uint64_t>(status.quarantined.size());
  out["quarantined"] = std::move(entries);
  return out;
}

json::Json defense_status_to_json(const DefenseEngine& engine, bool auto_defense_enabled) {
  return defense_status_to_json(defense_status(engine, auto_defense_enabled));
}

}  // namespace corvelin::core
