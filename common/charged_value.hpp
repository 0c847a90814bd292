#pragma once
// A value that owns its memory's charge against a connection's share of the
// message budget, as a unique_ptr owns its pointer: a value parsed from a
// peer's message (charged by its reader as it is built, before it grows),
// or the record a handler keeps of it while it waits (charged with what the
// record holds, as it is taken from the value), or a copy made for a while
// (charged before it is made). The charge goes when the value does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/message_budget.hpp"

namespace corvelin {

// What a value holds in memory beyond its own object, as the budget counts
// it. A record a handler keeps declares its own, summing its members'.
inline std::size_t memory_held(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}
template <class T>
std::size_t memory_held(const std::vector<T>& items) {
  std::size_t held = items.capacity() * sizeof(T);
  if constexpr (!std::is_trivially_copyable_v<T>) {
    for (const T& item : items) held += memory_held(item);
  }
  return held;
}
inline std::size_t memory_held(std::monostate) { return 0; }
// A dynamic value: its containers, members and texts, the way the strict
// reader estimates what it builds.
std::size_t memory_held(const nlohmann::json& value);
template <class T>
std::size_t memory_held(const std::optional<T>& value) {
  return value ? memory_held(*value) : 0;
}

// The charge of one value: what a value being built will hold (its builder
// says so before it grows), then what the value, or the record taken from
// it, holds. Move only; it goes after the memory it counts.
class ValueCharge {
 public:
  ValueCharge() = default;
  explicit ValueCharge(MessageGuard* share) : charge_(share) {}

  // For the builder of a value in place (the strict reader): the value is
  // about to hold `bytes` in all. False, after the budget's WARN, with the
  // charge as it was, when that would pass the budget: the value must not
  // grow, and the connection closes.
  [[nodiscard]] bool cover(std::size_t bytes) { return charge_.hold(bytes); }

  std::size_t bytes() const { return charge_.bytes(); }
  MessageGuard* share() const { return charge_.share(); }

  // `bytes` of this charge (all it holds at most) moved to a charge of their
  // own, for a part of the value that goes its own way (a call's id, apart
  // from the record kept of its params). Never refused: the share holds as
  // much as before.
  ValueCharge split_off(std::size_t bytes) {
    ValueCharge part(charge_.share_);
    part.charge_.bytes_ = std::min(bytes, charge_.bytes_);
    charge_.bytes_ -= part.charge_.bytes_;
    return part;
  }

 private:
  template <class T>
  friend class Charged;

  // What is counted now holds `held` at most (what it held past that has
  // gone); never refused.
  void come_down_to(std::size_t held) { charge_.shrink_to(held); }

  BudgetCharge charge_;
};

template <class T>
class Charged {
 public:
  // Holds nothing and counts nothing.
  Charged() = default;
  // Holds `value` and counts nothing: for a value no peer made.
  explicit Charged(T value) : value_(std::move(value)) {}

  // A record taken out of a value whose memory `from` counted (moved out, or
  // copied from a part of it), once the rest of that value has gone: the
  // charge comes down to what the record holds, and the `beside` bytes of
  // the value still held elsewhere, and stays with the record. A record
  // holds no more than the value it came from, so this is never refused.
  Charged(T value, ValueCharge&& from, std::size_t beside = 0)
      : charge_(std::move(from)), value_(std::move(value)) {
    charge_.come_down_to(memory_held(value_) + beside);
  }

  // A value already made (an answer a peer has yet to read), charged as it
  // is kept; none, after the budget's WARN, when keeping it would pass the
  // budget: the value is then dropped.
  static std::optional<Charged> kept(T value, MessageGuard* share) {
    Charged made;
    made.charge_ = ValueCharge(share);
    if (!made.charge_.cover(memory_held(value))) return std::nullopt;
    made.value_ = std::move(value);
    return made;
  }

  // A copy of the items of `source` (bytes into a byte vector, say) for as
  // long as it is kept, charged before it is made; none, after the budget's
  // WARN, when it would pass the budget.
  template <class Source>
  static std::optional<Charged> copy_of(const Source& source, MessageGuard* share) {
    Charged made;
    made.charge_ = ValueCharge(share);
    if (!made.charge_.cover(source.size() * sizeof(typename T::value_type))) return std::nullopt;
    made.value_ = T(source.begin(), source.end());
    return made;
  }

  Charged(Charged&&) noexcept = default;
  Charged& operator=(Charged&& other) noexcept {
    if (this != &other) {
      // A value moved into may keep its own storage (a string does when the
      // source's text is short enough to sit inside it), which would then
      // stay on under the source's charge: the old value goes first, with
      // its charge, and the source's is taken whole.
      { [[maybe_unused]] T gone = std::move(value_); }
      charge_ = std::move(other.charge_);
      value_ = std::move(other.value_);
    }
    return *this;
  }
  Charged(const Charged&) = delete;
  Charged& operator=(const Charged&) = delete;

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // The record taken from this value by `take` (given the value, to move
  // from): this value goes, and its charge moves to the record, down to
  // what the record holds.
  template <class F>
  auto take(F&& take) && -> Charged<std::invoke_result_t<F, T&&>> {
    using R = std::invoke_result_t<F, T&&>;
    std::optional<R> record;
    {
      T gone = std::move(value_);
      record.emplace(std::forward<F>(take)(std::move(gone)));
    }
    return Charged<R>(std::move(*record), std::move(charge_));
  }

  std::size_t charged() const { return charge_.bytes(); }

 private:
  // First, so that it goes after the value it counts.
  ValueCharge charge_;
  T value_{};
};

}  // namespace corvelin
