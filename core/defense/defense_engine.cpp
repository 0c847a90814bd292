#include "core/defense/defense_engine.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "common/runtime.hpp"
#include "common/text_forms.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {
namespace {

constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";
// What a poisoned map settles: it never changes again, so nothing is left to write.
constexpr DefenseEngine::Generation kEverything = std::numeric_limits<DefenseEngine::Generation>::max();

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
  if (loaded->map.size() > kMaxQuarantineEntries) {
    // Dropping any would release a source nobody chose to release.
    LOG_WARN(kDefenseTarget,
             "Quarantine file {} holds {} entries, more than the maximum of {}; all are kept, and new sources are "
             "refused until releases bring the map under the maximum",
             quarantine_path_->string(), loaded->map.size(), kMaxQuarantineEntries);
  }
  Records records;
  records.reserve(loaded->map.size());
  for (auto& [target, record] : loaded->map) {
    records.emplace(target, std::make_shared<const QuarantineRecord>(std::move(record)));
  }
  on_disk_.reserve(records.size());
  for (const auto& [target, record] : records) on_disk_.emplace(target, DiskRecord{record, {}});
  if (auto guard = map_.lock()) (*guard)->records = std::move(records);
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

Task<void> DefenseEngine::drain() {
  if (!quarantine_path_ || read_error_) co_return;  // no file is kept
  Generation newest = 0;
  if (auto guard = map_.lock()) newest = (*guard)->generation;
  // A failed write has been logged; the stop goes on.
  static_cast<void>(co_await durable(newest));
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

DefenseEngine::Response DefenseEngine::apply_response(const Threat& threat) {
  if (!enabled_) {
    LOG_DEBUG(kDefenseTarget, "Defense engine disabled, threat logged only");
    return {DefenseAction::MonitorAndAlert, 0, std::nullopt};
  }
  LOG_WARN(kDefenseTarget, "Processing threat response: {} (severity: {}, confidence: {})",
           log::peer_text(debug_threat_type(threat.threat_type)), fmt_threat_severity(threat.severity),
           text::display_f64(threat.confidence));
  const DefenseDecision decision = decide_defense_action(threat);
  if (!auto_response_) {
    LOG_INFO(kDefenseTarget, "Automatic response off, not applying {} to {} (reason: {})",
             fmt_defense_action(decision.action_type), log::peer_text(decision.target),
             log::peer_text(decision.reason));
    return {decision.action_type, 0, std::nullopt};
  }
  std::expected<Generation, CoreError> generation = 0;
  switch (decision.action_type) {
    case DefenseAction::QuarantineAndAlert:
      generation = quarantine(decision.target, threat);
      send_alert(threat, decision);
      if (generation) {
        LOG_WARN(kDefenseTarget, "Quarantined and alerted for {} (reason: {})", log::peer_text(decision.target),
                 log::peer_text(decision.reason));
      }
      break;
    case DefenseAction::MonitorAndAlert:
      send_alert(threat, decision);
      LOG_INFO(kDefenseTarget, "Monitoring connection from {} (reason: {})", log::peer_text(decision.target),
               log::peer_text(decision.reason));
      break;
    case DefenseAction::Quarantine:
    case DefenseAction::Block:  // never decided; refusing a source is what a quarantine does
      generation = quarantine(decision.target, threat);
      if (generation) {
        LOG_WARN(kDefenseTarget, "Quarantined connection from {} (reason: {})", log::peer_text(decision.target),
                 log::peer_text(decision.reason));
      }
      break;
  }
  if (!generation) return {decision.action_type, 0, std::move(generation.error())};
  return {decision.action_type, *generation, std::nullopt};
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::quarantine(const std::string& target,
                                                                              const Threat& threat) {
  const auto generation = insert_record(target, threat.description, threat.id);
  if (!generation && generation.error() == Unchanged::Poisoned) {
    LOG_ERROR(kDefenseTarget, "Quarantine map poisoned, cannot quarantine {}: {}", target, kPoisonedText);
  } else if (generation) {
    LOG_DEBUG(kDefenseTarget, "Quarantining connection from {}", target);
  }
  return inserted(generation);
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::apply_quarantine(const std::string& target,
                                                                                    const std::string& reason,
                                                                                    const std::string& threat_id) {
  return inserted(insert_record(target, reason, threat_id));
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::inserted(
    std::expected<Generation, Unchanged> outcome) const {
  if (outcome) return to_write(*outcome);
  // A change that cannot be made is refused, never answered as made: the
  // caller would take the source for quarantined.
  if (outcome.error() == Unchanged::Poisoned) {
    return std::unexpected(CoreError::defense(fmt::format("quarantine map unusable: {}", kPoisonedText)));
  }
  // A caller may ask again and again: limited, so that refusals cannot flood the log.
  auto refusal = CoreError::defense(fmt::format("quarantine map is full ({} entries)", kMaxQuarantineEntries));
  LOG_WARN_LIMITED(kDefenseTarget, "Quarantine of a new source refused: {}", refusal.message());
  return std::unexpected(std::move(refusal));
}

std::expected<DefenseEngine::Generation, DefenseEngine::Unchanged> DefenseEngine::insert_record(
    const std::string& target, const std::string& reason, const std::string& threat_id) {
  // Built before the lock: the section below is a lookup, an insert and an append.
  auto record = std::make_shared<const QuarantineRecord>(QuarantineRecord{target, WallTime::now(), reason, threat_id});
  const bool kept_on_disk = quarantine_path_ && !read_error_;
  RecordPtr replaced;  // freed after the lock is released
  auto guard = map_.lock();
  if (!guard) return std::unexpected(Unchanged::Poisoned);
  MapState& state = **guard;
  const auto found = state.records.find(target);
  // `>=`: a map loaded past the maximum keeps what it holds but takes no new source.
  if (found == state.records.end() && state.records.size() >= kMaxQuarantineEntries) {
    return std::unexpected(Unchanged::Full);
  }
  if (kept_on_disk) state.unwritten.push_back(Delta{target, record});
  if (found != state.records.end()) {
    replaced = std::exchange(found->second, std::move(record));
  } else {
    state.records.emplace(target, std::move(record));
  }
  return ++state.generation;
}

std::optional<DefenseEngine::Generation> DefenseEngine::apply_release(const std::string& target) {
  Generation generation = 0;
  RecordPtr removed;  // freed after the lock is released
  {
    auto guard = map_.lock();
    if (!guard) return std::nullopt;
    MapState& state = **guard;
    const auto found = state.records.find(target);
    if (found == state.records.end()) return std::nullopt;
    removed = std::move(found->second);
    state.records.erase(found);
    if (quarantine_path_ && !read_error_) state.unwritten.push_back(Delta{target, nullptr});
    generation = ++state.generation;
  }
  return to_write(generation);
}

DefenseEngine::Generation DefenseEngine::to_write(Generation generation) const {
  if (!quarantine_path_) return 0;
  if (read_error_) {
    // Replacing it would drop whatever sources it holds.
    LOG_WARN(kDefenseTarget, "Quarantine persist skipped: {}", read_error_->message());
    return 0;
  }
  return generation;
}

std::expected<DefenseAction, CoreError> DefenseEngine::respond(const Threat& threat) {
  Response response = apply_response(threat);
  if (response.refused) return std::unexpected(std::move(*response.refused));
  if (response.generation != 0) write_newest();
  return response.action;
}

std::expected<void, CoreError> DefenseEngine::quarantine_manual(const std::string& target, const std::string& reason,
                                                                const std::string& threat_id) {
  const auto generation = apply_quarantine(target, reason, threat_id);
  if (!generation) return std::unexpected(generation.error());
  if (*generation != 0) write_newest();
  return {};
}

bool DefenseEngine::release(const std::string& target) {
  const auto generation = apply_release(target);
  if (!generation) return false;
  if (*generation != 0) write_newest();
  return true;
}

std::size_t DefenseEngine::quarantined_count() const {
  auto guard = map_.lock();
  return guard ? (*guard)->records.size() : 0;
}

bool DefenseEngine::is_quarantined(const std::string& source) const {
  auto guard = map_.lock();
  return guard && (*guard)->records.contains(source);
}

std::optional<std::string> DefenseEngine::quarantine_threat_id(const std::string& source) const {
  auto guard = map_.lock();
  if (!guard) return std::nullopt;
  const auto found = (*guard)->records.find(source);
  if (found == (*guard)->records.end()) return std::nullopt;
  return found->second->threat_id;
}

QuarantineMap DefenseEngine::quarantine_snapshot() const {
  std::vector<std::pair<std::string, RecordPtr>> entries;
  {
    auto guard = map_.lock();
    if (!guard) return {};
    entries.insert(entries.end(), (*guard)->records.begin(), (*guard)->records.end());
  }
  QuarantineMap out;
  out.reserve(entries.size());
  for (auto& [target, record] : entries) out.emplace(std::move(target), *record);
  return out;
}

QuarantineView DefenseEngine::quarantine_view() const {
  QuarantineView out;
  auto guard = map_.lock();
  if (!guard) return out;
  out.reserve((*guard)->records.size());
  for (const auto& [target, record] : (*guard)->records) out.push_back(record);
  return out;
}

// Under the map's lock the writer only takes the changes made since its last
// look (a vector swap); it applies them to its own copy and serialises that
// copy with the lock released, so checks never wait for it. One writer at a
// time: a later write always starts from a newer map than an earlier one.
// A fault inside (an allocation failure above all) ends this write only: it
// is answered like a failed write, logged at ERROR, and the next write starts
// again from the whole map, which the writer's copy may have lost changes of.
DefenseEngine::WriteState DefenseEngine::write_newest() {
  std::lock_guard file_lock(file_mutex_);
  Generation newest = 0;
  try {
    return write_changes(newest);
  } catch (const std::exception& e) {
    return write_fault(newest, e.what());
  } catch (...) {
    return write_fault(newest, "unknown exception");
  }
}

DefenseEngine::WriteState DefenseEngine::write_changes(Generation& newest) {
  std::vector<Delta> changes;
  std::vector<std::pair<std::string, RecordPtr>> whole;  // the whole map, when the copy is rebuilt
  const bool rebuild = rebuild_from_map_.load(std::memory_order_relaxed);
  {
    auto guard = map_.lock();
    if (!guard) return WriteState{kEverything, kEverything, {}};
    newest = (*guard)->generation;
    if (rebuild) {
      whole.assign((*guard)->records.begin(), (*guard)->records.end());
      (*guard)->unwritten.clear();
    } else {
      changes.swap((*guard)->unwritten);
    }
  }
  if (write_fault_for_tests_) std::exchange(write_fault_for_tests_, nullptr)();
  if (rebuild) {
    on_disk_.clear();
    for (auto& [target, record] : whole) on_disk_.insert_or_assign(std::move(target), DiskRecord{std::move(record), {}});
    rebuild_from_map_.store(false, std::memory_order_relaxed);
  }
  for (auto& change : changes) {
    if (change.record) {
      on_disk_.insert_or_assign(std::move(change.target), DiskRecord{std::move(change.record), {}});
    } else {
      on_disk_.erase(change.target);
    }
  }
  if (newest > attempted_ || rebuild) {
    attempted_ = std::max(attempted_, newest);
    // Each write holds the whole map, so a success covers every earlier failure.
    if (auto failure = write_file(); failure.empty()) {
      written_ = attempted_;
    } else {
      write_failure_ = std::move(failure);
    }
  }
  return WriteState{attempted_, written_, written_ < attempted_ ? write_failure_ : std::string()};
}

DefenseEngine::WriteState DefenseEngine::write_fault(Generation newest, std::string_view what) {
  rebuild_from_map_.store(true, std::memory_order_relaxed);
  attempted_ = std::max(attempted_, newest);
  write_failure_ = fmt::format("the write failed: {}", what);
  LOG_ERROR(kDefenseTarget, "Quarantine writer failed: {}; the next change rewrites the whole map", what);
  return WriteState{attempted_, written_, written_ < attempted_ ? write_failure_ : std::string()};
}

void DefenseEngine::inject_write_fault_for_tests(std::move_only_function<void()> fault) {
  std::lock_guard file_lock(file_mutex_);
  write_fault_for_tests_ = std::move(fault);
}

std::string DefenseEngine::write_file() {
  if (!first_write_prepared_) {
    ensure_parent_dir(*quarantine_path_);
    if (auto failure = prepare_first_write(); !failure.empty()) return failure;
  }
  // Records new since the last write are rendered now; the others reuse
  // their text, so a write costs little more than copying the file's bytes.
  for (auto& [target, entry] : on_disk_) {
    if (!entry.text.empty()) continue;
    auto member = quarantine_member_text(target, *entry.record);
    if (!member) {
      LOG_WARN(kDefenseTarget, "Quarantine serialize failed: {}", member.error().display());
      return member.error().display();
    }
    entry.text = std::move(*member);
  }
  quarantine_members_to_text(file_text_, [this](auto&& append) {
    for (const auto& [target, entry] : on_disk_) append(entry.text);
  });
  auto written = replace_file_atomically(*quarantine_path_, file_text_);
  if (!written && written.error().kind() == IoError::Kind::NotFound) {
    // The data directory is made before the first write only (a stat on
    // every change otherwise); one removed since then is made again here.
    ensure_parent_dir(*quarantine_path_);
    written = replace_file_atomically(*quarantine_path_, file_text_);
  }
  if (!written) {
    LOG_WARN(kDefenseTarget, "Quarantine persist failed: {}", written.error().display());
    return written.error().display();
  }
  file_writes_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::string DefenseEngine::prepare_first_write() {
  remove_stale_temp_files(*quarantine_path_);
  if (damaged_on_disk_) {
    auto moved = move_aside(*quarantine_path_);
    if (moved) {
      LOG_WARN(kDefenseTarget, "Moved damaged quarantine file {} to {} before replacing it", quarantine_path_->string(),
               moved->string());
    } else if (moved.error().kind() != IoError::Kind::NotFound) {
      LOG_WARN(kDefenseTarget, "Quarantine persist failed: could not move damaged file {} aside: {}",
               quarantine_path_->string(), moved.error().display());
      return "could not move the damaged file aside: " + moved.error().display();
    }
    damaged_on_disk_ = false;
  }
  first_write_prepared_ = true;
  return {};
}

// ---- group commit ----

Task<std::expected<void, CoreError>> DefenseEngine::durable(Generation generation) {
  if (generation == 0) co_return std::expected<void, CoreError>{};
  co_await async_wait_written(generation, asio::use_awaitable);
  co_return outcome_of(generation);
}

// Read after the wait: a later write that succeeded meanwhile has put the
// change in the file too, and then it is persisted.
std::expected<void, CoreError> DefenseEngine::outcome_of(Generation generation) {
  std::lock_guard lock(commit_mutex_);
  if (generation <= durable_) return {};
  return std::unexpected(CoreError::defense(fmt::format("the change is in effect but was not persisted to {}: {}",
                                                        quarantine_path_->string(), failure_)));
}

void DefenseEngine::start_or_complete(Waiter waiter, const asio::any_io_executor& ex) {
  bool parked = false;
  bool start_writer = false;
  {
    std::lock_guard lock(commit_mutex_);
    if (waiter.generation > settled_) {
      waiters_.push_back(std::move(waiter));
      parked = true;
      start_writer = !std::exchange(writer_running_, true);
    }
  }
  if (!parked) waiter.complete();
  // Not on the caller's strand: the writer belongs to no connection.
  if (start_writer) rt::spawn(rt::unstranded(ex), write_loop(), "quarantine writer");
}

Task<void> DefenseEngine::write_loop() {
  for (;;) {
    WriteState state;
    std::optional<std::string> failure;  // what ended the hand-over to the blocking pool
    try {
      state = co_await rt::spawn_blocking([this] { return write_newest(); });
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    std::vector<Waiter> ready;
    bool idle = false;
    if (failure) {
      // The write may not have run (its own faults are answered inside it):
      // the waiters are told, and the next change starts a writer again.
      LOG_ERROR(kDefenseTarget, "Quarantine writer failed: {}; the next change rewrites the whole map", *failure);
      rebuild_from_map_.store(true, std::memory_order_relaxed);
    }
    {
      std::lock_guard lock(commit_mutex_);
      if (failure) {
        // Nobody may wait on a write that will not come.
        ready.swap(waiters_);
        failure_ = fmt::format("the writer failed: {}", *failure);
      } else {
        settled_ = std::max(settled_, state.attempted);
        durable_ = std::max(durable_, state.written);
        if (state.written < state.attempted) failure_ = std::move(state.failure);
        const auto covered = std::partition(waiters_.begin(), waiters_.end(),
                                            [this](const Waiter& w) { return w.generation > settled_; });
        ready.assign(std::make_move_iterator(covered), std::make_move_iterator(waiters_.end()));
        waiters_.erase(covered, waiters_.end());
      }
      idle = waiters_.empty();
      writer_running_ = !idle;
    }
    // Once idle, nothing of the engine is touched any more: a drained engine
    // may be destroyed while the last completions are posted.
    for (auto& waiter : ready) waiter.complete();
    if (idle) co_return;
  }
}

void DefenseEngine::send_alert(const Threat& threat, const DefenseDecision& decision) const {
  LOG_INFO(kDefenseTarget, "ALERT: Threat detected - {} from {} (action: {})",
           log::peer_text(debug_threat_type(threat.threat_type)),
           log::peer_text(threat.source), fmt_defense_action(decision.action_type));
}

DefenseStatus defense_status(const DefenseEngine& engine, bool auto_defense_enabled) {
  DefenseStatus status{auto_defense_enabled, engine.auto_response(), engine.quarantine_view()};
  // The map's own order changes as it grows; sorted by source, one listing
  // can be compared with the next.
  std::ranges::sort(status.quarantined, {}, [](const auto& record) -> std::string_view { return record->source; });
  return status;
}

json::Json defense_status_to_json(const DefenseStatus& status) {
  json::Json entries = json::Json::array();
  for (const auto& record : status.quarantined) {
    entries.push_back(
        json::Json{{"source", record->source}, {"reason", record->reason}, {"threat_id", record->threat_id}});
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
