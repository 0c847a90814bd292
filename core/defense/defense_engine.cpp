/*
 * Turns threats into defense actions and applies them to the quarantine store, handing each
 * change's generation to the writer so callers can wait for it to reach the file. Construction
 * loads the file first, then builds the store and, only when a file is kept and could be read, a
 * writer over it. Every store outcome passes through placed and to_write, which turn refusals into
 * CoreError and give 0 when there is nothing to wait for. The synchronous respond,
 * quarantine_manual and release wrap the apply_ methods and then block in write_through, while
 * asynchronous callers await durable instead. Log lines around a change go through log_quietly, so
 * a log that cannot allocate never alters the answer.
 */
#include "core/defense/defense_engine.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "common/text_forms.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {
namespace {

// Shared by the limited WARN in quarantine and the refusal text in placed, so the log and the
// caller see the same words.
constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";
// Short enough to be held without allocating: the refusal when even the
// refusal's own text finds no memory.
constexpr std::string_view kOutOfMemory = "out of memory";

// A line about a change already made (or refused): one that finds no memory
// is lost, and the caller is answered all the same.
template <class Log>
void log_quietly(Log&& log) noexcept {
  // The wrapper is noexcept, so without this catch a throwing log line would terminate the process
  // instead of being dropped.
  try {
    log();
  } catch (...) {
  }
}

// What a restart gives back, for the ERROR of an unusable map.
std::string on_restart(const std::optional<std::filesystem::path>& path) {
  // Given to the store as its text for a map that becomes unusable. For example, with no path it
  // reads "no quarantine file is kept, so it starts with an empty map".
  if (!path) return "no quarantine file is kept, so it starts with an empty map";
  return fmt::format("it loads the map from {}, which holds every change answered as made", path->string());
}

}  // namespace

// No path gives an empty map with no error. A read failure gives an empty map and read_error, and
// a damaged file gives its empty map with damaged set. The caller decides what each means.
DefenseEngine::Loaded DefenseEngine::load(const std::optional<std::filesystem::path>& path) {
  Loaded out;
  if (!path) return out;
  auto loaded = load_quarantine_file(*path);
  if (!loaded) {
    out.read_error =
        CoreError::defense(fmt::format("cannot read quarantine file {}: {}", path->string(), loaded.error().display()));
    return out;
  }
  if (loaded->damage) {
    LOG_WARN(kDefenseTarget, "Quarantine file {} is damaged ({}); starting with an empty quarantine map",
             path->string(), loaded->damage->display());
    out.damaged = true;
  }
  out.map = std::move(loaded->map);
  return out;
}

// load runs while the delegating arguments are built, before any member exists, so its result can
// be moved whole into the private constructor.
DefenseEngine::DefenseEngine(const Config& config, QuarantineWriter::FileWrite write_file)
    : DefenseEngine(config, std::move(write_file), quarantine_file_path(config.service.data_dir),
                    load(quarantine_file_path(config.service.data_dir))) {}

DefenseEngine::DefenseEngine(const Config& config, QuarantineWriter::FileWrite write_file,
                             std::optional<std::filesystem::path> path, Loaded loaded)
    : quarantine_path_(std::move(path)),
      read_error_(std::move(loaded.read_error)),
      critical_threshold_(config.detection.defense_critical_confidence),
      high_threshold_(config.detection.defense_high_confidence),
      enabled_(config.auto_defense),
      auto_response_(config.auto_defense),
      store_(std::move(loaded.map), quarantine_path_ && !read_error_, on_restart(quarantine_path_)) {
  // With no file or an unreadable one, writer_ stays null, so drain, durable and write_through all
  // return at once.
  if (!quarantine_path_ || read_error_) return;
  // Dropping any would release a source nobody chose to release.
  if (const auto count = store_.size(); count > kMaxQuarantineEntries) {
    LOG_WARN(kDefenseTarget,
             "Quarantine file {} holds {} entries, more than the maximum of {}; all are kept, and new sources are "
             "refused until releases bring the map under the maximum",
             quarantine_path_->string(), count, kMaxQuarantineEntries);
  }
  if (const auto bytes = store_.file_bytes(); bytes > kMaxQuarantineFileBytes) {
    LOG_WARN(kDefenseTarget,
             "Quarantine file {} takes {} bytes as written, more than the maximum of {}; all records are kept, and "
             "changes that would make it larger are refused until releases bring it under the maximum",
             quarantine_path_->string(), bytes, kMaxQuarantineFileBytes);
  }
  // damaged is handed on so that the writer's first replacement of the file can move the damaged
  // one aside.
  writer_ = std::make_unique<QuarantineWriter>(store_, *quarantine_path_, loaded.damaged, std::move(write_file));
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
  // Waits for the newest generation the store has issued, which covers every earlier change.
  if (!writer_) co_return;  // no file is kept
  // A failed write has been logged; the stop goes on.
  static_cast<void>(co_await writer_->durable(store_.generation()));
}

// Each severity is checked only against its own bound. For example, High at 0.9 with a high bound
// of 0.8 gives QuarantineAndAlert, while Critical exactly at its bound falls through to
// MonitorAndAlert. Any other severity also ends there.
DefenseAction DefenseEngine::action_for(const Threat& threat) const noexcept {
  // Strict comparisons: a confidence at the bound, or NaN, is not above it.
  if (threat.severity == ThreatSeverity::High && threat.confidence > high_threshold_) {
    return DefenseAction::QuarantineAndAlert;
  }
  if (threat.severity == ThreatSeverity::Critical && threat.confidence > critical_threshold_) {
    return DefenseAction::Quarantine;
  }
  return DefenseAction::MonitorAndAlert;
}

DefenseDecision DefenseEngine::decide_defense_action(const Threat& threat) const {
  // Switching on action_for keeps the decision and apply_response's refusal answer in agreement.
  // The string concatenations below can throw bad_alloc.
  switch (action_for(threat)) {
    case DefenseAction::QuarantineAndAlert:
      return {DefenseAction::QuarantineAndAlert, threat.source, "High severity threat: " + threat.description, false};
    case DefenseAction::Quarantine:
      return {DefenseAction::Quarantine, threat.source, "Critical threat detected: " + threat.description, false};
    default:
      return {DefenseAction::MonitorAndAlert, threat.source, "Potential threat detected: " + threat.description, true};
  }
}

DefenseEngine::Response DefenseEngine::apply_response(const Threat& threat) {
  if (!enabled_) {
    log_quietly([] { LOG_DEBUG(kDefenseTarget, "Defense engine disabled, threat logged only"); });
    // Disabled: nothing is decided or changed, generation 0 and no refusal.
    return {DefenseAction::MonitorAndAlert, 0, std::nullopt};
  }
  // Nothing changes before the quarantine itself: no memory up to there
  // refuses the response whole, as the quarantine would.
  DefenseDecision decision;
  try {
    LOG_WARN(kDefenseTarget, "Processing threat response: {} (severity: {}, confidence: {})",
             log::peer_text(debug_threat_type(threat.threat_type)), fmt_threat_severity(threat.severity),
             text::display_f64(threat.confidence));
    decision = decide_defense_action(threat);
  } catch (const std::bad_alloc&) {
    // action_for is noexcept and allocates nothing, so it can still name the action in a refusal
    // for lack of memory.
    return {action_for(threat), 0, no_memory()};
  }
  if (!auto_response_) {
    log_quietly([&] {
      LOG_INFO(kDefenseTarget, "Automatic response off, not applying {} to {} (reason: {})",
               fmt_defense_action(decision.action_type), log::peer_text(decision.target),
               log::peer_text(decision.reason));
    });
    return {decision.action_type, 0, std::nullopt};
  }
  // Starting at 0 means MonitorAndAlert, which changes nothing, reports nothing to wait for.
  std::expected<Generation, CoreError> generation = 0;
  switch (decision.action_type) {
    case DefenseAction::QuarantineAndAlert:
      generation = quarantine(decision.target, threat);
      log_quietly([&] {
        // The alert goes out even when the quarantine was refused. The success WARN follows only
        // when a generation came back, and a throw from send_alert skips that WARN too.
        send_alert(threat, decision);
        if (generation) {
          LOG_WARN(kDefenseTarget, "Quarantined and alerted for {} (reason: {})", log::peer_text(decision.target),
                   log::peer_text(decision.reason));
        }
      });
      break;
    case DefenseAction::MonitorAndAlert:
      log_quietly([&] {
        send_alert(threat, decision);
        LOG_INFO(kDefenseTarget, "Monitoring connection from {} (reason: {})", log::peer_text(decision.target),
                 log::peer_text(decision.reason));
      });
      break;
    case DefenseAction::Quarantine:
    case DefenseAction::Block:  // never decided; refusing a source is what a quarantine does
      generation = quarantine(decision.target, threat);
      if (generation) {
        log_quietly([&] {
          LOG_WARN(kDefenseTarget, "Quarantined connection from {} (reason: {})", log::peer_text(decision.target),
                   log::peer_text(decision.reason));
        });
      }
      break;
  }
  // A refused quarantine reports the decided action with generation 0 and the error.
  if (!generation) return {decision.action_type, 0, std::move(generation.error())};
  return {decision.action_type, *generation, std::nullopt};
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::quarantine(const std::string& target,
                                                                              const Threat& threat) {
  // A threat's description becomes the record's reason, and the threat's id its threat id.
  auto outcome = store_.quarantine(target, threat.description, threat.id, WallTime::now());
  if (!outcome && outcome.error() == QuarantineStore::Refusal::Poisoned) {
    // The map said so once, at ERROR, when it became unusable; each refusal
    // after that is the caller's to see.
    log_quietly([&] {
      LOG_WARN_LIMITED(kDefenseTarget, "Quarantine map poisoned, cannot quarantine {}: {}", log::peer_text(target),
                       kPoisonedText);
    });
  } else if (outcome) {
    log_quietly([&] { LOG_DEBUG(kDefenseTarget, "Quarantining connection from {}", log::peer_text(target)); });
  }
  // Every other refusal is logged inside placed, so only the poisoned case is logged here.
  return placed(outcome);
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::apply_quarantine(const std::string& target,
                                                                                    const std::string& reason,
                                                                                    const std::string& threat_id) {
  // Unlike quarantine, this path adds no log lines of its own beyond placed's.
  return placed(store_.quarantine(target, reason, threat_id, WallTime::now()));
}

std::expected<DefenseEngine::Generation, CoreError> DefenseEngine::placed(
    std::expected<QuarantineStore::Placed, QuarantineStore::Refusal> outcome) {
  using Refusal = QuarantineStore::Refusal;
  // On success the store's generation becomes 0 when no file is kept or the file could not be
  // read.
  if (outcome) return to_write(outcome->generation);
  // A change that cannot be made is refused, never answered as made: the
  // caller would take the source for quarantined.
  try {
    // The reason is built once so the limited WARN and the returned error carry the same text.
    std::string why;
    switch (outcome.error()) {
      case Refusal::Poisoned:
        return std::unexpected(CoreError::defense(fmt::format("quarantine map unusable: {}", kPoisonedText)));
      case Refusal::Unwritable:
        return std::unexpected(
            CoreError::defense("quarantine record cannot be written: SystemTime must be later than UNIX_EPOCH"));
      case Refusal::NoMemory:
        return std::unexpected(no_memory());
      case Refusal::MapFull:
        why = fmt::format("quarantine map is full ({} entries)", kMaxQuarantineEntries);
        break;
      case Refusal::FileFull:
        why = fmt::format("quarantine file is full ({} bytes)", kMaxQuarantineFileBytes);
        break;
    }
    // A caller may ask again and again: limited, so that refusals cannot flood the log.
    log_quietly([&] {
      if (outcome.error() == Refusal::MapFull) {
        LOG_WARN_LIMITED(kDefenseTarget, "Quarantine of a new source refused: {}", why);
      } else {
        LOG_WARN_LIMITED(kDefenseTarget, "Quarantine change refused: {}", why);
      }
    });
    return std::unexpected(CoreError::defense(std::move(why)));
  } catch (const std::bad_alloc&) {
    // Reached when formatting or building the error itself ran out of memory; the fixed text needs
    // no allocation.
    return std::unexpected(CoreError::defense(std::string(kOutOfMemory)));
  }
}

CoreError DefenseEngine::no_memory() noexcept {
  try {
    // If even this message cannot be built, the shorter kOutOfMemory is used.
    return CoreError::defense("quarantine change failed for lack of memory; nothing changed");
  } catch (...) {
    return CoreError::defense(std::string(kOutOfMemory));
  }
}

std::expected<std::optional<DefenseEngine::Generation>, CoreError> DefenseEngine::apply_release(
    const std::string& target) {
  const auto released = store_.release(target);
  // The outer failure means the release found no memory, and the inner empty optional means the
  // target was not quarantined (or the map is unusable). Only a real removal yields a generation,
  // which to_write may still turn into 0.
  if (!released) return std::unexpected(no_memory());
  if (!*released) return std::optional<Generation>();
  return std::optional<Generation>(to_write(**released));
}

DefenseEngine::Generation DefenseEngine::to_write(Generation generation) const {
  // No file is kept, so there is nothing to wait for.
  if (!quarantine_path_) return 0;
  if (read_error_) {
    // Replacing it would drop whatever sources it holds.
    log_quietly([this] { LOG_WARN(kDefenseTarget, "Quarantine persist skipped: {}", read_error_->message()); });
    return 0;
  }
  return generation;
}

Task<std::expected<void, CoreError>> DefenseEngine::durable(Generation generation) {
  // Generation 0 means nothing to wait for, so this succeeds without touching the writer.
  if (!writer_ || generation == 0) co_return std::expected<void, CoreError>{};
  co_return co_await writer_->durable(generation);
}

void DefenseEngine::write_through(Generation generation) {
  // The writer's answer is dropped, so these synchronous callers succeed even when the write
  // fails.
  if (writer_ && generation != 0) static_cast<void>(writer_->durable_now(generation));
}

std::expected<DefenseAction, CoreError> DefenseEngine::respond(const Threat& threat) {
  Response response = apply_response(threat);
  // A refusal is returned before any write is attempted, since nothing changed.
  if (response.refused) return std::unexpected(std::move(*response.refused));
  write_through(response.generation);
  return response.action;
}

std::expected<void, CoreError> DefenseEngine::quarantine_manual(const std::string& target, const std::string& reason,
                                                                const std::string& threat_id) {
  const auto generation = apply_quarantine(target, reason, threat_id);
  if (!generation) return std::unexpected(generation.error());
  write_through(*generation);
  return {};
}

bool DefenseEngine::release(const std::string& target) {
  const auto generation = apply_release(target);
  // False both when the release found no memory and when the target was absent.
  if (!generation || !*generation) return false;
  write_through(**generation);
  return true;
}

void DefenseEngine::send_alert(const Threat& threat, const DefenseDecision& decision) const {
  LOG_INFO(kDefenseTarget, "ALERT: Threat detected - {} from {} (action: {})",
           log::peer_text(debug_threat_type(threat.threat_type)),
           log::peer_text(threat.source), fmt_defense_action(decision.action_type));
}

DefenseStatus defense_status(const DefenseEngine& engine, bool auto_defense_enabled) {
  // "enabled" comes from the caller's flag, not from the engine's enabled_, and the records are
  // shared pointers rather than copies.
  DefenseStatus status{auto_defense_enabled, engine.auto_response(), engine.quarantine_view()};
  // The map's own order changes as it grows; sorted by source, one listing
  // can be compared with the next.
  std::ranges::sort(status.quarantined, {}, [](const auto& record) -> std::string_view { return record->source; });
  return status;
}

}  // namespace corvelin::core
