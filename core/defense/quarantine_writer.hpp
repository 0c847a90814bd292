#pragma once
// The quarantine file's writer and its answers on durability. One thread of
// its own replaces the file with the store's newest map while anyone waits
// for a change not yet written, so changes made meanwhile share one write
// (group commit) and no two writes ever overlap. A caller waiting for its
// generation is answered as persisted only once a write holding that
// generation is on disk; a write that failed answers its callers with why,
// and an unusable store answers every waiting caller with that, after which
// nothing more is written.
// Waiting, waking and answering allocate nothing once a caller waits (its
// wait is a timer of its own that the writer cancels), so they cannot fail
// for lack of memory; a fault inside a write (an allocation failure while
// the text is built) fails that write alone, and the next one starts again
// from the whole map.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "common/log_limit.hpp"
#include "core/core_error.hpp"
#include "core/defense/quarantine_store.hpp"

namespace corvelin::core {

class QuarantineWriter {
 public:
  using Generation = QuarantineStore::Generation;
  // Replaces the file at the path with the text, as a whole or not at all;
  // called on the writer's thread, one call at a time.
  using FileWrite = std::move_only_function<std::expected<void, IoError>(const std::filesystem::path&, std::string_view)>;
  // The time the ERROR of a fault inside a write is limited by; called on
  // the writer's thread.
  using LogClock = std::function<log::LimitClock::time_point()>;

  // Writes `store`'s map to `path` (the store must outlive the writer).
  // `damaged_on_disk`: the file there did not read as a quarantine file and is
  // moved aside before it is first replaced. Starts the writer's thread.
  QuarantineWriter(QuarantineStore& store, std::filesystem::path path, bool damaged_on_disk,
                   FileWrite write_file = replace_file_atomically, LogClock log_clock = &log::LimitClock::now);
  // Lets the thread finish the writes callers wait for, then ends it.
  ~QuarantineWriter();
  QuarantineWriter(const QuarantineWriter&) = delete;
  QuarantineWriter& operator=(const QuarantineWriter&) = delete;

  // Completes, on the awaiting coroutine's executor, once a write that covers
  // `generation` has ended: success when the file holds it; otherwise "the
  // change is in effect but was not persisted to <path>: <reason>" (the
  // failure was logged and the change stays in force in memory), or, when the
  // store became unusable before writing it, "quarantine map unusable: ...".
  // A generation already settled is answered at once, without a write.
  Task<std::expected<void, CoreError>> durable(Generation generation);
  // The same, blocking the calling thread (not an event loop's).
  std::expected<void, CoreError> durable_now(Generation generation);

  // How many times the file has been replaced.
  std::uint64_t file_writes() const { return file_writes_.load(std::memory_order_relaxed); }

 private:
  // Why a write did not put its generations on disk, made on the writer's
  // thread and shared with every caller it answers (a pointer copy).
  struct Failure {
    std::string why;
    bool in_effect = true;  // false: the store became unusable, so the change is not in force either
  };
  using FailurePtr = std::shared_ptr<const Failure>;

  // What a write ended with: every generation up to `attempted` has had its
  // write, and the file holds every change up to `written`.
  struct WriteOutcome {
    Generation attempted = 0;
    Generation written = 0;
    FailurePtr failure;  // when written < attempted
  };

  // A caller waiting for its generation: a node of the waiters' list living in
  // the caller's frame, its timer cancelled by the writer once answered.
  class Waiter;
  void enlist(Waiter& waiter);
  void delist(Waiter& waiter);
  // Takes a listed waiter out of the list; mutex_ held.
  void unlink(Waiter& waiter);
  std::expected<void, CoreError> outcome_of(Generation generation) const;

  // The writer's thread: waits for a caller, writes, answers every waiter
  // the write covers (cancelling its timer), again.
  void run() noexcept;
  // One write of the newest map; never throws. The one place where a fault
  // inside a write is answered: that write fails, an ERROR names it (the
  // first at once, then at most one a minute with a count of those not
  // written: a lasting shortage fails every write), and the next write
  // rebuilds the writer's copy from the whole map.
  WriteOutcome write_once() noexcept;
  WriteOutcome write_newest();
  WriteOutcome write_fault(const char* what) noexcept;
  // Brings the writer's copy to the store's newest map; its generation, or
  // nothing when the store is unusable.
  std::optional<Generation> take_newest();
  // Replaces the file with the writer's copy: why it failed, or nothing.
  std::string write_file();
  // Before the file is first replaced: clears temporary files of ended
  // writers and moves a damaged file aside; why it could not, or nothing.
  std::string prepare_first_write();

  QuarantineStore& store_;
  const std::filesystem::path path_;
  FileWrite write_file_;
  const LogClock log_clock_;
  // Made up front, so that answering these needs no memory.
  const FailurePtr out_of_memory_;
  const FailurePtr unusable_;

  // ---- the writer's thread alone ----
  // The map as last written or tried: keys view the records' sources.
  std::unordered_map<std::string_view, StoredPtr> on_disk_;
  QuarantineChanges changes_;     // taken from the store, applied to on_disk_
  std::vector<StoredPtr> whole_;  // the store's records, when on_disk_ is rebuilt
  std::string file_text_;         // each write's text, its room kept for the next
  Generation attempted_ = 0;      // newest generation a write has ended for
  Generation written_ = 0;        // newest generation the file holds
  FailurePtr write_failure_;      // why the newest failed write failed
  bool rebuild_ = true;           // on_disk_ may lack changes: start from the whole map
  bool damaged_on_disk_;
  bool first_write_prepared_ = false;
  std::atomic<std::uint64_t> file_writes_{0};

  // ---- what callers and the writer share; short sections only ----
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the writer waits on it for work
  Generation wanted_ = 0;         // guarded by mutex_: newest generation a caller waits for
  Generation settled_ = 0;        // guarded by mutex_: newest generation whose write has ended
  Generation durable_ = 0;        // guarded by mutex_: newest generation known to be in the file
  FailurePtr failure_;            // guarded by mutex_: why the newest write that ended failed
  Waiter* waiters_ = nullptr;     // guarded by mutex_: the first of the waiting callers
  bool stopping_ = false;         // guarded by mutex_

  std::thread thread_;  // last: started once everything above is built
};

}  // namespace corvelin::core
