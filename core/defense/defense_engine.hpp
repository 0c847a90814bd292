#pragma once
// The defense engine: turns a threat into a defense action (quarantine, alert
// or both), keeps the quarantine map that every request's source is checked
// against, and persists every change of that map to quarantine.json. File
// trouble never undoes a change: the map in memory stays authoritative, the
// failed write is logged, an asynchronous caller learns that its change was
// not persisted, and the next write that succeeds carries it. A file that
// could not be read is never replaced; a damaged one is moved aside, not
// lost, when the first change replaces it.
// A change takes effect in memory at once; asynchronous callers then await a
// write that covers it, and changes made meanwhile share one write (group
// commit). Checks of the map never wait for a serialisation or the disk.
// The map holds at most kMaxQuarantineEntries sources: past that a new source
// is refused, and nothing is kept or written for it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "common/poison_mutex.hpp"
#include "common/unique_fd.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/defense/quarantine_file.hpp"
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
  using Generation = std::uint64_t;

  struct Response {
    DefenseAction action = DefenseAction::MonitorAndAlert;
    Generation generation = 0;
    // Why the quarantine decided was refused (the map is full); nothing
    // changed then, and generation is 0.
    std::optional<CoreError> refused;
  };

  // Takes the thresholds and switches from `config` and loads the map from
  // quarantine.json in its data directory (no file at all when that is empty).
  // Loading changes nothing on disk. A damaged file gives an empty map and a
  // WARN; a file that cannot be read gives an empty map and the error below.
  // A file past kMaxQuarantineEntries is kept whole, with a WARN: only new
  // sources are refused until releases bring it under the maximum.
  // The engine must outlive its writes: drain() before destroying it while
  // asynchronous callers may still be waiting.
  explicit DefenseEngine(const Config& config);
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
  // Inserts or replaces the target's record. A target not in a map already
  // holding kMaxQuarantineEntries is refused with "quarantine map is full
  // (<maximum> entries)", and any target by a poisoned map with "quarantine
  // map unusable: <why>"; either changes nothing.
  std::expected<Generation, CoreError> apply_quarantine(const std::string& target, const std::string& reason,
                                                        const std::string& threat_id);
  // The generation when the target was quarantined and has been removed;
  // nothing otherwise or when the map is poisoned.
  std::optional<Generation> apply_release(const std::string& target);

  // Completes, on the awaiting coroutine's executor, once a write that covers
  // `generation` has ended. Success when the file holds the change (or no
  // file is kept); otherwise the error "the change is in effect but was not
  // persisted to <path>: <reason>" (the failure is logged and the change stays
  // in force in memory). The write runs on the blocking pool, one at a time,
  // taking every change made up to its start.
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

  // Exact byte comparison; false when the map is poisoned.
  bool is_quarantined(const std::string& source) const;
  // The threat id of the source's record (exact byte comparison), in one
  // look at the map; nothing when it is not quarantined or the map is poisoned.
  std::optional<std::string> quarantine_threat_id(const std::string& source) const;
  // A copy of the whole map; empty when the map is poisoned. Under the lock
  // only the keys and the records' pointers are copied.
  QuarantineMap quarantine_snapshot() const;
  // The records as they stand, shared, not copied: one pointer a source,
  // taken under the lock (each record's source is its key). Empty when the
  // map is poisoned.
  QuarantineView quarantine_view() const;

  bool enabled() const { return enabled_; }
  bool auto_response() const { return auto_response_; }
  double critical_threshold() const { return critical_threshold_; }
  double high_threshold() const { return high_threshold_; }
  const std::optional<std::filesystem::path>& quarantine_path() const { return quarantine_path_; }
  // Set when the quarantine file exists but could not be read: the map is
  // then empty although sources may be quarantined, so the caller decides
  // whether to go on. Such a file is never written.
  const std::optional<CoreError>& quarantine_read_error() const { return read_error_; }
  // How many sources are quarantined (0 when the map is poisoned).
  std::size_t quarantined_count() const;
  // Keeps the lock on the data directory (claim_data_dir) for as long as the
  // engine lives, so that no other process writes its file meanwhile.
  void keep_data_dir_lock(UniqueFd lock) { data_dir_lock_ = std::move(lock); }
  // How many times the file has been replaced (for benchmarks).
  std::uint64_t file_writes() const { return file_writes_.load(std::memory_order_relaxed); }

  // Test hooks: mark the map's lock as if a holder had failed inside it, and
  // turn automatic response off on an enabled engine.
  void poison_map_for_tests() { map_.poison(); }
  void set_auto_response_for_tests(bool on) { auto_response_ = on; }
  // Test seam: `fault` runs once inside the next write, after it has taken
  // the changes from the map, where an allocation failure would strike; it
  // may throw.
  void inject_write_fault_for_tests(std::move_only_function<void()> fault);

 private:
  using RecordPtr = std::shared_ptr<const QuarantineRecord>;
  using Records = std::unordered_map<std::string, RecordPtr>;

  // One change not yet taken by the writer: the target's new record, or none
  // when it was released.
  struct Delta {
    std::string target;
    RecordPtr record;
  };

  struct MapState {
    Records records;
    Generation generation = 0;  // bumped by every change of `records`
    std::vector<Delta> unwritten;  // changes since the writer last looked, oldest first
  };

  // A caller waiting for the write of its generation; `complete` posts its
  // continuation to its own executor.
  struct Waiter {
    Generation generation;
    std::move_only_function<void()> complete;
  };

  std::expected<Generation, CoreError> quarantine(const std::string& target, const Threat& threat);
  // Why insert_record changed nothing.
  enum class Unchanged { Poisoned, Full };
  // Inserts or replaces one record; the new generation.
  std::expected<Generation, Unchanged> insert_record(const std::string& target, const std::string& reason,
                                                     const std::string& threat_id);
  // apply_quarantine's answer to an insert: a full or poisoned map refused.
  std::expected<Generation, CoreError> inserted(std::expected<Generation, Unchanged> outcome) const;
  // What a change in memory leaves to wait for: its generation when the file
  // is kept, 0 otherwise (no file; a file that could not be read, with the
  // WARN that a write was skipped).
  Generation to_write(Generation generation) const;

  // Where the writes stand: every generation up to `attempted` has had its
  // write, and the file holds every change up to `written`.
  struct WriteState {
    Generation attempted = 0;
    Generation written = 0;
    std::string failure;  // why the newest attempt failed, when written < attempted
  };

  // Replaces the file with the newest map unless a write already covered it.
  // Blocking: the blocking pool or a caller off the event loop. Takes
  // file_mutex_. Never throws: a fault inside is this write's failure.
  WriteState write_newest();
  // The work of write_newest under file_mutex_; `newest` is the generation
  // it took, once it has taken one.
  WriteState write_changes(Generation& newest);
  // A write that `what` ended: its failure, logged at ERROR; the next write
  // rebuilds the writer's copy from the whole map. Needs file_mutex_.
  WriteState write_fault(Generation newest, std::string_view what);
  // The write that ended for `generation`, as durable() answers it.
  std::expected<void, CoreError> outcome_of(Generation generation);
  // Replaces the file with the writer's map; why it failed, or nothing.
  // Needs file_mutex_.
  std::string write_file();
  // Before the file is first replaced: clears temporary files of ended
  // writers and moves a damaged file aside. Why the damaged file could not
  // be moved (so that it is not destroyed), or nothing. Needs file_mutex_.
  std::string prepare_first_write();
  // The single writer: writes while anyone waits, completing each waiter
  // whose generation a write covered.
  Task<void> write_loop();

  template <class Token>
  auto async_wait_written(Generation generation, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, generation](auto handler) {
          const auto ex = asio::get_associated_executor(handler);
          auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          Waiter waiter{generation, [handler = std::move(handler), work = std::move(work)]() mutable {
                          auto target = std::move(work);
                          asio::post(target, std::move(handler));
                        }};
          start_or_complete(std::move(waiter), asio::any_io_executor(ex));
        },
        token);
  }
  // Completes the waiter at once when its generation is settled; otherwise
  // parks it and starts the writer unless one is running.
  void start_or_complete(Waiter waiter, const asio::any_io_executor& ex);

  void send_alert(const Threat& threat, const DefenseDecision& decision) const;

  std::optional<std::filesystem::path> quarantine_path_;
  std::optional<CoreError> read_error_;  // set once at construction
  double critical_threshold_;
  double high_threshold_;
  bool enabled_;
  bool auto_response_;

  // Every request's check takes this lock: only short sections under it (a
  // lookup, an insert, pointer copies), never a serialisation or I/O.
  mutable PoisonMutex<MapState> map_;

  // Serialises writers of the file, taken only after map_ has been released.
  std::mutex file_mutex_;
  // A record as the writer keeps it: its member of the file's text is
  // rendered the first time it is written and reused by every later write.
  struct DiskRecord {
    RecordPtr record;
    std::string text;  // empty until first rendered
  };
  std::unordered_map<std::string, DiskRecord> on_disk_;  // guarded by file_mutex_: the map the writer last wrote or tried
  std::string file_text_;                // guarded by file_mutex_: each write's text, its room kept for the next
  Generation attempted_ = 0;             // guarded by file_mutex_: newest generation a write has ended for
  Generation written_ = 0;               // guarded by file_mutex_: newest generation the file holds
  std::string write_failure_;            // guarded by file_mutex_: why the last failed write failed
  bool damaged_on_disk_ = false;         // guarded by file_mutex_: the file's text did not read at load
  bool first_write_prepared_ = false;    // guarded by file_mutex_
  std::move_only_function<void()> write_fault_for_tests_;  // guarded by file_mutex_
  // Set when a write failed partway, so that the writer's copy may lack
  // changes it had taken: the next write starts from the whole map. Written
  // under file_mutex_, or by the writer task before it starts another write.
  std::atomic<bool> rebuild_from_map_{false};
  std::atomic<std::uint64_t> file_writes_{0};
  UniqueFd data_dir_lock_;  // held, never used

  // The waiting callers and the writer's presence; short sections only.
  std::mutex commit_mutex_;
  Generation settled_ = 0;        // guarded by commit_mutex_: newest generation whose write has ended
  Generation durable_ = 0;        // guarded by commit_mutex_: newest generation known to be in the file
  std::string failure_;           // guarded by commit_mutex_: why the newest write that ended failed
  bool writer_running_ = false;   // guarded by commit_mutex_
  std::vector<Waiter> waiters_;   // guarded by commit_mutex_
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

// {"auto_response", "enabled", "quarantined", "quarantined_count"}, each
// quarantined entry as {"reason", "source", "threat_id"}, in the status's
// order.
json::Json defense_status_to_json(const DefenseStatus& status);
json::Json defense_status_to_json(const DefenseEngine& engine, bool auto_defense_enabled);

}  // namespace corvelin::core
