#include "core/defense/quarantine_store.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin::core {
namespace {

// What a stored record counts against the file's maximum.
std::size_t bound_of(const StoredRecord& stored) {
  return quarantine_member_bound(stored.member.size(), stored.record.started_at);
}

}  // namespace

QuarantineStore::QuarantineStore(QuarantineMap loaded, bool notes_changes, std::string on_restart)
    : notes_changes_(notes_changes), on_restart_(std::move(on_restart)) {
  MapState state;
  // A map loaded past the maximum takes no new source, so it never grows
  // past what it was given.
  state.records.reserve(std::max(kMaxQuarantineEntries, loaded.size()));
  for (auto& [target, record] : loaded) {
    auto member = quarantine_member_text(target, record);
    // The reader refuses a time out of range, so a loaded record always has
    // its text; one that had none could never be written again.
    if (!member) continue;
    state.file_bytes += quarantine_member_cost(member->size());
    auto stored = std::make_shared<const StoredRecord>(StoredRecord{std::move(record), std::move(*member)});
    state.bound_bytes += bound_of(*stored);
    state.records.emplace(target, Slot{std::move(stored)});
  }
  if (auto guard = map_.lock()) **guard = std::move(state);
}

void QuarantineStore::became_unusable(const char* what) const noexcept {
  if (unusable_logged_.exchange(true)) return;
  try {
    LOG_ERROR(kDefenseTarget,
              "Quarantine map unusable: a fault inside its lock ({}); until a restart no source counts as "
              "quarantined and every quarantine is refused. Restart the server: {}",
              what, on_restart_);
  } catch (...) {
    // No memory even for the line: the answers to every caller still say it.
  }
}

std::expected<QuarantineStore::Prepared, QuarantineStore::Refusal> QuarantineStore::prepare(
    const std::string& target, const std::string& reason, const std::string& threat_id, WallTime now) const {
  try {
    Prepared prepared;
    prepared.stored = std::make_shared<StoredRecord>(StoredRecord{{target, now, reason, threat_id}, {}});
    auto member = quarantine_member_text(target, prepared.stored->record);
    if (!member) return std::unexpected(Refusal::Unwritable);
    prepared.stored->member = std::move(*member);
    // The node comes out of a map of its own, so that inserting it under the
    // lock allocates nothing.
    Records scratch;
    scratch.emplace(target, Slot{prepared.stored});
    prepared.node = scratch.extract(scratch.begin());
    if (notes_changes_) prepared.note.push_back(QuarantineChange{target, prepared.stored});
    return prepared;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Refusal::NoMemory);
  }
}

std::expected<QuarantineStore::Placed, QuarantineStore::Refusal> QuarantineStore::quarantine(
    const std::string& target, const std::string& reason, const std::string& threat_id, WallTime now) {
  auto prepared = prepare(target, reason, threat_id, now);
  if (!prepared) return std::unexpected(prepared.error());
  const std::size_t cost = quarantine_member_cost(prepared->stored->member.size());
  const std::size_t bound = bound_of(*prepared->stored);
  Slot replaced;  // freed after the lock is released, with what `prepared` still holds
  const auto outcome = locked([&](MapState& state) -> std::expected<Placed, Refusal> {
    const auto found = state.records.find(target);
    if (found == state.records.end()) {
      // `>=`: a map loaded past the maximum keeps what it holds but takes no new source.
      if (state.records.size() >= kMaxQuarantineEntries) return std::unexpected(Refusal::MapFull);
      if (state.bound_bytes + bound > kMaxQuarantineFileBytes) return std::unexpected(Refusal::FileFull);
      // The buckets were reserved for every source the map may hold, so this
      // cannot rehash; if it did and failed, the map would be unchanged.
      try {
        state.records.insert(std::move(prepared->node));
      } catch (const std::bad_alloc&) {
        return std::unexpected(Refusal::NoMemory);
      }
      state.file_bytes += cost;
      state.bound_bytes += bound;
    } else {
      // The same texts again are a change like any other: the record starts
      // anew, and a caller retrying after a failed write gets a write of its own.
      const StoredRecord& old = *found->second.stored;
      const std::size_t bound_after = state.bound_bytes - bound_of(old) + bound;
      if (bound_after > kMaxQuarantineFileBytes && bound_after > state.bound_bytes) {
        return std::unexpected(Refusal::FileFull);
      }
      state.file_bytes = state.file_bytes - quarantine_member_cost(old.member.size()) + cost;
      state.bound_bytes = bound_after;
      replaced = std::exchange(found->second, Slot{prepared->stored});
    }
    state.unwritten.splice(state.unwritten.end(), prepared->note);
    return Placed{++state.generation};
  });
  if (!outcome) return std::unexpected(Refusal::Poisoned);
  return *outcome;
}

std::expected<std::optional<QuarantineStore::Generation>, QuarantineStore::Refusal> QuarantineStore::release(
    const std::string& target) {
  QuarantineChanges note;
  try {
    if (notes_changes_) note.push_back(QuarantineChange{target, nullptr});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Refusal::NoMemory);
  }
  Records::node_type removed;  // freed after the lock is released
  const auto outcome = locked([&](MapState& state) -> std::optional<Generation> {
    const auto found = state.records.find(target);
    if (found == state.records.end()) return std::nullopt;
    state.file_bytes -= quarantine_member_cost(found->second.stored->member.size());
    state.bound_bytes -= bound_of(*found->second.stored);
    removed = state.records.extract(found);
    state.unwritten.splice(state.unwritten.end(), note);
    return ++state.generation;
  });
  if (!outcome) return std::optional<Generation>();
  return *outcome;
}

bool QuarantineStore::contains(std::string_view source) const {
  return locked([&](MapState& state) { return state.records.contains(source); }).value_or(false);
}

std::optional<std::string> QuarantineStore::threat_id(std::string_view source) const {
  StoredPtr stored;
  locked([&](MapState& state) {
    const auto found = state.records.find(source);
    if (found != state.records.end()) stored = found->second.stored;
    return true;
  });
  if (!stored) return std::nullopt;
  return stored->record.threat_id;
}

std::size_t QuarantineStore::size() const {
  return locked([](MapState& state) { return state.records.size(); }).value_or(0);
}

std::size_t QuarantineStore::file_bytes() const {
  return locked([](MapState& state) { return state.file_bytes; }).value_or(kEmptyQuarantineTextBytes);
}

std::size_t QuarantineStore::file_bytes_bound() const {
  return locked([](MapState& state) { return state.bound_bytes; }).value_or(kEmptyQuarantineTextBytes);
}

QuarantineStore::Generation QuarantineStore::generation() const {
  return locked([](MapState& state) { return state.generation; }).value_or(0);
}

template <class T, class Entry, class Also>
std::optional<QuarantineStore::Generation> QuarantineStore::copy_out(std::vector<T>& into, Entry&& entry,
                                                                     Also&& also) const {
  std::size_t room = size();
  for (;;) {
    into.clear();
    into.reserve(room);
    // Only when the room suffices does the section copy: a push_back within
    // the capacity and a pointer copy allocate nothing.
    const auto copied = locked([&](MapState& state) -> std::optional<Generation> {
      if (into.capacity() < state.records.size()) {
        room = state.records.size();
        return std::nullopt;
      }
      for (const auto& [target, slot] : state.records) into.push_back(entry(slot));
      also(state);
      return state.generation;
    });
    if (!copied) return std::nullopt;
    if (*copied) return *copied;
  }
}

QuarantineView QuarantineStore::view() const {
  QuarantineView out;
  // Shared with the stored record; the alias points at its record alone.
  copy_out(
      out, [](const Slot& slot) { return std::shared_ptr<const QuarantineRecord>(slot.stored, &slot.stored->record); },
      [](MapState&) {});
  return out;
}

QuarantineMap QuarantineStore::snapshot() const {
  const QuarantineView records = view();
  QuarantineMap out;
  out.reserve(records.size());
  for (const auto& record : records) out.emplace(record->source, *record);
  return out;
}

std::optional<QuarantineStore::Generation> QuarantineStore::take_changes(QuarantineChanges& into) {
  return locked([&](MapState& state) {
    into.splice(into.end(), state.unwritten);
    return state.generation;
  });
}

std::optional<QuarantineStore::Generation> QuarantineStore::take_whole(std::vector<StoredPtr>& into,
                                                                       QuarantineChanges& dropped) {
  // The notes are dropped in the section that copies: the copy holds every
  // change they note, and none made after it.
  return copy_out(
      into, [](const Slot& slot) { return slot.stored; },
      [&dropped](MapState& state) { dropped.splice(dropped.end(), state.unwritten); });
}

}  // namespace corvelin::core
