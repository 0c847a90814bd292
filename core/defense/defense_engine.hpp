#pragma once
// The defense engine: turns a threat into a defense action (quarantine, alert
// or both) and applies it to the quarantine map that every request's source
// is checked against. It composes the map (quarantine_store: the lock, the
// maxima, generations, what an unusable map answers) and the file's writer
// (quarantine_writer: group-committed writes and the answers on durability).
// A change takes effect in memory at once, or, when it cannot be made (a
// maximum, no memory, an unusable map), is refused with nothing changed;
// asynchronous callers then await a write that covers it. File trouble never
// undoes a change: the failed write is logged, the caller learns that its
// change was not persisted, and the next write that succeeds carries it. A
// file that could not be read is never replaced; a damaged one is moved
// aside, not lost, when the first change replaces it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "common/unique_fd.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/defense/quarantine_file.hpp"
#include "core/defense/quarantine_store.hpp"
#include "core/defense/quarantine_writer.hpp"
#include "core/kept_limits.hpp"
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
  // A change's place in the order of changes: a write that covers generation
  // g holds every change up to g. 0 stands for "nothing to wait for".
  using Generation = QuarantineStore::Generation;

  struct Response {
    DefenseAction action = DefenseAction::MonitorAndAlert;
    Generation generation = 0;
    // Why the quarantine decided was refused (as apply_quarantine refuses);
    // nothing changed then, and generation is 0.
    std::optional<CoreError> refused;
  };

  // Takes the thresholds and switches from `config` and loads the map from
  // quarantine.json in its data directory (no file at all when that is empty).
  // Loading changes nothing on disk. A damaged file gives an empty map and a
  // WARN; a file that cannot be read gives an empty map and the error below.
  // A file past kMaxQuarantineEntries or kMaxQuarantineFileBytes is kept
  // whole, with a WARN: only changes that would make it larger are refused
  // until releases bring it under the maximum. `write_file` replaces the file
  // (tests give their own). The engine must outlive its writes: drain()
  // before destroying it while asynchronous callers may still be waiting.
  explicit DefenseEngine(const Config& config,
                         QuarantineWriter::FileWrite write_file = replace_file_atomically);
  DefenseEngine(const DefenseEngine&) = delete;
  DefenseEngine& operator=(const DefenseEngine&) = delete;

  // Log the lifecycle lines; always succeed.
  std::expected<void, CoreError> start() const;
  std::expected<void, CoreError> stop() const;
  // Completes once every change made so far has had its write (or its failed
  // attempt); no write starts afterwards unless the map changes again.
  Task<void> drain();

  // Pure: strict comparisons of the threat's confidence with the bounds.
  DefenseDecision decide_defense_action(const Threat& threat) const;

  // ---- changes applied in memory at once; await durable(generation) ----

  // Decides and, with automatic response on, applies the decision to the
  // map. The action decided (MonitorAndAlert when the engine is disabled).
  Response apply_response(const Threat& threat);
  // Inserts or replaces the target's record, started now: the same reason
  // and threat id again replace it too, and are written like any change (in
  // the same write as the changes around them). Refused, with nothing
  // changed, written or kept: a target not in a map already holding
  // kMaxQuarantineEntries ("quarantine map is full (<n> entries)"); a record
  // that would take the file past kMaxQuarantineFileBytes, its start time
  // counted at its widest ("quarantine file is full (<n> bytes)"); a
  // change that found no memory ("quarantine change failed for lack of
  // memory; nothing changed"); any change of an unusable map ("quarantine map
  // unusable: poisoned lock: another task failed inside").
  std::expected<Generation, CoreError> apply_quarantine(const std::string& target, const std::string& reason,
                                                        const std::string& threat_id);
  // The generation when the target was quarantined and has been removed;
  // nothing when it was not, or when the map is unusable; the error when the
  // release found no memory (nothing changed then).
  std::expected<std::optional<Generation>, CoreError> apply_release(const std::string& target);

  // Completes, on the awaiting coroutine's executor, once a write that covers
  // `generation` has ended (QuarantineWriter::durable): success when the file
  // holds the change (or no file is kept); otherwise why not.
  Task<std::expected<void, CoreError>> durable(Generation generation);

  // ---- the same changes, written before returning on the calling thread
  // ---- (for callers off the event loop: tools, tests, benchmarks; a failed
  // ---- write is only logged)

  // Returns the action decided, or why its quarantine was refused.
  std::expected<DefenseAction, CoreError> respond(const Threat& threat);
  // The refusal of apply_quarantine, or nothing.
  std::expected<void, CoreError> quarantine_manual(const std::string& target, const std::string& reason,
                                                   const std::string& threat_id);
  // True when the target was quarantined and has been removed.
  bool release(const std::string& target);

  // ---- checks: a short look under the map's lock ----

  // Exact byte comparison; false when the map is unusable.
  bool is_quarantined(const std::string& source) const { return store_.contains(source); }
  // The threat id of the source's record (exact byte comparison), in one
  // look at the map; nothing when it is not quarantined or the map is unusable.
  std::optional<std::string> quarantine_threat_id(const std::string& source) const {
    return store_.threat_id(source);
  }
  // A copy of the whole map; empty when the map is unusable. Under the lock
  // only the records' pointers are copied.
  QuarantineMap quarantine_snapshot() const { return store_.snapshot(); }
  // The records as they stand, shared, not copied: one pointer a source,
  // taken under the lock (each record's source is its key). Empty when the
  // map is unusable.
  QuarantineView quarantine_view() const { return store_.view(); }
  // How many sources are quarantined (0 when the map is unusable).
  std::size_t quarantined_count() const { return store_.size(); }

  bool enabled() const { return enabled_; }
  bool auto_response() const { return auto_response_; }
  double critical_threshold() const { return critical_threshold_; }
  double high_threshold() const { return high_threshold_; }
  const std::optional<std::filesystem::path>& quarantine_path() const { return quarantine_path_; }
  // Set when the quarantine file exists but could not be read: the map is
  // then empty although sources may be quarantined, so the caller decides
  // whether to go on. Such a file is never written.
  const std::optional<CoreError>& quarantine_read_error() const { return read_error_; }
  // Keeps the lock on the data directory (claim_data_dir) for as long as the
  // engine lives, so that no other process writes its file meanwhile.
  void keep_data_dir_lock(UniqueFd lock) { data_dir_lock_ = std::move(lock); }
  // How many times the file has been replaced.
  std::uint64_t file_writes() const { return writer_ ? writer_->file_writes() : 0; }

 private:
  friend struct DefenseEngineAccess;

  // What the file gave at construction.
  struct Loaded {
    QuarantineMap map;
    bool damaged = false;
    std::optional<CoreError> read_error;
  };
  static Loaded load(const std::optional<std::filesystem::path>& path);
  DefenseEngine(const Config& config, QuarantineWriter::FileWrite write_file,
                std::optional<std::filesystem::path> path, Loaded loaded);
  std::expected<Generation, CoreError> quarantine(const std::string& target, const Threat& threat);
  // apply_quarantine's answer to the store's: the generation to wait for, or
  // the refusal's error (a WARN, limited, for a maximum or no memory).
  std::expected<Generation, CoreError> placed(std::expected<QuarantineStore::Placed, QuarantineStore::Refusal> outcome);
  // The refusal of a change that found no memory ("out of memory" when even
  // its text finds none: that one needs no allocation).
  static CoreError no_memory() noexcept;
  // The action decide_defense_action decides, without its texts.
  DefenseAction action_for(const Threat& threat) const noexcept;
  // What a change in memory leaves to wait for: its generation when the file
  // is kept, 0 otherwise (no file; a file that could not be read, with the
  // WARN that a write was skipped).
  Generation to_write(Generation generation) const;
  // Waits on the calling thread for a change's write; a failure was logged.
  void write_through(Generation generation);

  void send_alert(const Threat& threat, const DefenseDecision& decision) const;

  std::optional<std::filesystem::path> quarantine_path_;
  std::optional<CoreError> read_error_;  // set once at construction
  double critical_threshold_;
  double high_threshold_;
  bool enabled_;
  bool auto_response_;
  QuarantineStore store_;
  std::unique_ptr<QuarantineWriter> writer_;  // none when no file is kept
  UniqueFd data_dir_lock_;  // held, never used
};

// The defense state as reported: the configuration's switch, the engine's
// automatic response and the quarantine map's records, shared with the map
// (a status holds no copy of what it lists).
struct DefenseStatus {
  bool enabled = false;
  bool auto_response = false;
  QuarantineView quarantined;
};

// The engine's status with `auto_defense_enabled` as its "enabled", its
// records sorted by source (bytes).
DefenseStatus defense_status(const DefenseEngine& engine, bool auto_defense_enabled);

}  // namespace corvelin::core
