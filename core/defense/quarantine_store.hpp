#pragma once
// The quarantine map and its lock: which sources are quarantined, the order
// in which changes were made (generations), and the two maxima, entries and
// the file's size as written (each start time counted at its widest, so that
// a change's fate never turns on the clock). A change is made whole or not at all: whatever
// may allocate (the record, its member of the file's text, the map's node,
// the writer's note of the change) is made before the lock is taken, and
// under the lock run only steps that cannot fail, so a change that finds no
// memory is refused and leaves the map as it was, usable. Checks hold the
// lock for a lookup only.
// The lock is poisoned only when a holder fails inside by a fault of our own;
// the map then counts every source as not quarantined, finds nothing to
// release and refuses every quarantine, and one ERROR says so when it happens.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/wall_time.hpp"
#include "core/defense/quarantine_file.hpp"

namespace corvelin::core {

// A record as the store keeps it, with its member of the file's text,
// rendered once when the change was prepared: the writer copies it, and its
// size is what the record adds to the file.
struct StoredRecord {
  QuarantineRecord record;
  std::string member;
};
using StoredPtr = std::shared_ptr<const StoredRecord>;

// One change not yet taken by the writer: the target's new record, or none
// when it was released.
struct QuarantineChange {
  std::string target;
  StoredPtr stored;
};
// A list, so that a change's note, made before the lock, joins the others
// under it by a splice, which cannot fail.
using QuarantineChanges = std::list<QuarantineChange>;

class QuarantineStore {
 public:
  // A change's place in the order of changes: a write that covers generation
  // g holds every change up to g. 0 is the map as loaded.
  using Generation = std::uint64_t;

  // Why a change was not made; the map is as it was.
  enum class Refusal {
    Poisoned,    // the map is unusable
    MapFull,     // a new source, and kMaxQuarantineEntries are held
    FileFull,    // the file would grow past kMaxQuarantineFileBytes
    NoMemory,    // an allocation failed while the change was prepared
    Unwritable,  // the record has no JSON form (a start time before 1970)
  };

  struct Placed {
    Generation generation = 0;  // the change's
  };

  // Takes the map read from the file. With `notes_changes` every change is
  // noted for the writer (take_changes); without (no file is kept), none.
  // `on_restart` completes the ERROR logged when the map becomes unusable:
  // what a restart gives back.
  QuarantineStore(QuarantineMap loaded, bool notes_changes, std::string on_restart);
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;

  // Inserts or replaces the target's record, started at `now`: the same
  // reason and threat id again are a change too, with the new start time, a
  // generation of its own and a note for the writer. A new source is refused
  // when the map holds kMaxQuarantineEntries (or more, as loaded). The file's
  // maximum is checked against file_bytes_bound(): a record that would take
  // it past kMaxQuarantineFileBytes is refused, one whose texts keep or
  // shrink it never is, whatever its start time.
  std::expected<Placed, Refusal> quarantine(const std::string& target, const std::string& reason,
                                            const std::string& threat_id, WallTime now);
  // Removes the target's record: the release's generation, or nothing when
  // it is not quarantined or the map is unusable. Never refused for size.
  std::expected<std::optional<Generation>, Refusal> release(const std::string& target);

  // ---- checks; an unusable map answers as an empty one ----

  // Exact byte comparison.
  bool contains(std::string_view source) const;
  // The source's threat id, copied after the lock is released.
  std::optional<std::string> threat_id(std::string_view source) const;
  std::size_t size() const;
  // The size of the file's text for the map as it stands.
  std::size_t file_bytes() const;
  // The same with every start time at its widest (quarantine_member_bound):
  // what kMaxQuarantineFileBytes bounds. Never less than file_bytes().
  std::size_t file_bytes_bound() const;
  // The newest change's generation (0 when unusable).
  Generation generation() const;
  bool unusable() const { return map_.is_poisoned(); }
  // The records as they stand, shared with the map: one pointer a source.
  // Room is made before the lock; an allocation that fails there throws
  // std::bad_alloc, as any allocation does, and leaves the map untouched.
  QuarantineView view() const;
  // A copy of the whole map; the lock is held only for view().
  QuarantineMap snapshot() const;

  // ---- the writer's ----

  // Moves the changes noted since the last take to the end of `into`; the
  // generation they bring the map to, or nothing when the map is unusable.
  std::optional<Generation> take_changes(QuarantineChanges& into);
  // Replaces `into` with every record of the map and drops the notes
  // (`dropped` takes them, to be freed after the lock); the generation, or
  // nothing when the map is unusable. Room is reserved before the lock.
  std::optional<Generation> take_whole(std::vector<StoredPtr>& into, QuarantineChanges& dropped);

 private:
  friend struct QuarantineStoreAccess;

  struct Slot {
    StoredPtr stored;
  };
  // Transparent, so that a lookup by a string_view builds no string.
  struct TargetHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view target) const noexcept { return std::hash<std::string_view>{}(target); }
  };
  using Records = std::unordered_map<std::string, Slot, TargetHash, std::equal_to<>>;

  struct MapState {
    Records records;  // buckets reserved for the maximum: an insert never rehashes
    std::size_t file_bytes = kEmptyQuarantineTextBytes;
    std::size_t bound_bytes = kEmptyQuarantineTextBytes;  // file_bytes at the widest start times
    Generation generation = 0;     // bumped by every change of `records`
    QuarantineChanges unwritten;   // changes since the writer last took them, oldest first
  };

  // What a change prepares before the lock.
  struct Prepared {
    std::shared_ptr<StoredRecord> stored;
    Records::node_type node;  // the map's node for a new source
    QuarantineChanges note;   // one element, or none when changes are not noted
  };
  std::expected<Prepared, Refusal> prepare(const std::string& target, const std::string& reason,
                                           const std::string& threat_id, WallTime now) const;

  // Runs `section` on the map under its lock: its answer, or nothing when
  // the map is unusable. A section that throws poisons the lock (a fault of
  // our own: sections are written not to) and is answered as unusable,
  // after the one ERROR.
  template <class Section>
  auto locked(Section&& section) const -> std::optional<decltype(section(std::declval<MapState&>()))>;
  void became_unusable(const char* what) const noexcept;

  // Fills `into` with one entry per record by `entry(slot)`, the room made
  // before the lock, and runs `also(state)` in the same section; the
  // generation, or nothing when the map is unusable.
  template <class T, class Entry, class Also>
  std::optional<Generation> copy_out(std::vector<T>& into, Entry&& entry, Also&& also) const;

  const bool notes_changes_;
  const std::string on_restart_;
  // Every request's check takes this lock: only short sections under it (a
  // lookup, a splice, pointer copies), never an allocation, a serialisation
  // or I/O.
  mutable PoisonMutex<MapState> map_;
  mutable std::atomic<bool> unusable_logged_{false};  // the ERROR is written once
};

template <class Section>
auto QuarantineStore::locked(Section&& section) const
    -> std::optional<decltype(section(std::declval<MapState&>()))> {
  try {
    auto guard = map_.lock();
    if (!guard) return std::nullopt;
    return section(**guard);
  } catch (const std::exception& e) {
    became_unusable(e.what());
  } catch (...) {
    became_unusable("unknown exception");
  }
  return std::nullopt;
}

}  // namespace corvelin::core
