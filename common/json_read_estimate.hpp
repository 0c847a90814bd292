#pragma once
// What the values a read builds hold in memory, estimated the way the JSON
// library and the repeat notes store them, and the charge a read takes for
// it: asked at least every kChargeStep bytes of the estimate and once at the
// end, so that a read stops before it passes the budget. For the reader's
// own files.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/json_write.hpp"
#include "common/charged_value.hpp"

namespace corvelin::json::reading {

// What the values a read builds hold in memory, estimated the way the
// library stores them: each allocation rounded to the allocator's 16-byte
// steps with its 8-byte header, 32 bytes at least.
inline constexpr std::size_t allocated(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15}); }
// A string's storage beyond the object itself (short ones live inside it).
inline constexpr std::size_t string_heap(std::size_t capacity) { return capacity > 15 ? allocated(capacity + 1) : 0; }
// An object's member: the tree node with its key and value.
inline constexpr std::size_t kMemberBytes = allocated(32 + sizeof(std::string) + sizeof(Json));
// A hash table's buckets, counted per entry: up to two buckets an entry
// once grown, and three while the old ones stand beside the new.
inline constexpr std::size_t kBucketsPerEntryBytes = 3 * sizeof(void*);
// A repeated key's first note in its object (its copy apart): its node,
// with the place it was read in and its hash, and its share of the buckets.
inline constexpr std::size_t kRepeatNoteBytes =
    allocated(sizeof(void*) + sizeof(std::string) + 2 * sizeof(std::size_t)) + kBucketsPerEntryBytes;
// An object's first note: its entry among the objects with its share of
// their buckets, and the first buckets of its own notes.
inline constexpr std::size_t kRepeatObjectBytes =
    allocated(2 * sizeof(void*) + sizeof(std::unordered_map<std::string, std::size_t>)) + kBucketsPerEntryBytes +
    allocated(3 * sizeof(void*));
// How far a read's estimate may grow between two checks against its charge.
inline constexpr std::size_t kChargeStep = 64 * 1024;

// A read's estimate and the charge it counts against (none: nothing is
// counted).
class ReadEstimate {
 public:
  explicit ReadEstimate(ValueCharge* charge)
      : charge_(charge), next_check_(charge ? kChargeStep : std::numeric_limits<std::size_t>::max()) {}

  // `bytes` more are built. False when the charge, asked, cannot hold them.
  bool add(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ < next_check_ || settle();
  }
  // Storage given up for larger storage already added.
  void remove(std::size_t bytes) { bytes_ -= bytes; }
  // The charge holds the whole estimate; false when that would pass the
  // budget.
  bool settle() {
    if (!charge_) return true;
    if (!charge_->cover(bytes_)) return false;
    next_check_ = bytes_ + kChargeStep;
    return true;
  }

 private:
  ValueCharge* charge_;
  std::size_t bytes_ = 0;      // what the built values hold, as far as read
  std::size_t next_check_;     // the estimate at which the charge is next asked
};

}  // namespace corvelin::json::reading
