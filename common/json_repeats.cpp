/*
 * Keeps each object's keys that were given more than once, found by the address of the object's
 * member storage and hashed under a SipHash key that the process draws once from getrandom. During
 * a read, RepeatNoter::note adds notes, and forget_within drops the notes of objects about to be
 * replaced. The within overloads carve out the notes for one part of a value, by copy or by move.
 * Lookups go through notes_of, which turns a Json into its member storage. Hashing a key ends the
 * process if no key could be drawn.
 */
#include "common/json_repeats.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/siphash.hpp"

namespace corvelin::json {
namespace {

// Every object inside `value`, `value` included.
template <class F>
void for_each_object(const Json& value, F&& visit) {
  // Depth first: an object is visited before the objects among its members, and scalars visit
  // nothing.
  if (const auto* object = value.get_ptr<const Json::object_t*>()) {
    visit(*object);
    for (const auto& [key, member] : *object) for_each_object(member, visit);
  } else if (const auto* array = value.get_ptr<const Json::array_t*>()) {
    for (const auto& item : *array) for_each_object(item, visit);
  }
}

}  // namespace

namespace detail {

std::expected<SipHashKey, std::string> repeat_key_from(RandomSource source) {
  SipHashKey key{};
  std::size_t done = 0;
  // Each round keeps what arrived. A source that fills half the key and then the rest takes two
  // rounds, and an EINTR failure just goes round again.
  while (done < key.size()) {
    const ssize_t n = source(key.data() + done, key.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(
          fmt::format("the random source (getrandom) failed: {}", std::generic_category().message(errno)));
    } else if (n == 0) {
      return std::unexpected(std::string("the random source (getrandom) gave no bytes"));
    }
  }
  if (key == SipHashKey{}) return std::unexpected(std::string("the random source (getrandom) gave an all-zero key"));
  return key;
}

// Drawn once for the process's life.
const std::expected<SipHashKey, std::string>& repeat_key_in_use() {
  // A function-local static is drawn once, even across threads, and a failed draw is kept too, so
  // every later call sees the same error.
  static const std::expected<SipHashKey, std::string> drawn = repeat_key_from(&::getrandom);
  return drawn;
}

}  // namespace detail

std::expected<void, std::string> draw_repeat_key() {
  const auto& drawn = detail::repeat_key_in_use();
  if (!drawn) return std::unexpected(drawn.error());
  return {};
}

RepeatNoter::Added RepeatNoter::note(RepeatedKeys& repeated, const Json::object_t& object, const std::string& key) {
  // An object seen for the first time gets an empty table here, and new_object reports that.
  auto [entry, new_object] = repeated.by_object_.try_emplace(identity(object));
  auto& notes = entry->second;
  // The place is the count before inserting. With notes for a and b, c gets place 2, and a noted
  // again keeps its first place and reports key as false.
  const bool new_key = notes.try_emplace(key, notes.size()).second;
  return {new_object, new_key};
}

void RepeatNoter::forget_within(RepeatedKeys& repeated, const Json& replaced) {
  // Skips walking a large replaced value when nothing at all is noted.
  if (repeated.by_object_.empty()) return;
  for_each_object(replaced, [&](const Json::object_t& object) { repeated.by_object_.erase(identity(object)); });
}

void RepeatNoter::copy_within(const RepeatedKeys& from, const Json& value, RepeatedKeys& to) {
  if (from.by_object_.empty()) return;
  for_each_object(value, [&](const Json::object_t& object) {
    if (const auto it = from.by_object_.find(identity(object)); it != from.by_object_.end()) {
      // An object already noted in `to` keeps its own notes, because insert does not overwrite.
      to.by_object_.insert(*it);
    }
  });
}

void RepeatNoter::move_within(RepeatedKeys& from, const Json& value, RepeatedKeys& to) {
  if (from.by_object_.empty()) return;
  for_each_object(value, [&](const Json::object_t& object) {
    // Moves the whole node, so its table of notes is neither copied nor rehashed.
    if (auto notes = from.by_object_.extract(identity(object))) to.by_object_.insert(std::move(notes));
  });
}

const RepeatedKeys& RepeatedKeys::none() {
  static const RepeatedKeys empty;
  return empty;
}

std::size_t RepeatedKeys::KeyHash::operator()(std::string_view key) const {
  const auto& secret = detail::repeat_key_in_use();
  // The server refuses to start without a key (draw_repeat_key); hashing
  // under a zero key instead would quietly let colliding keys in.
  if (!secret) std::terminate();
  return static_cast<std::size_t>(
      siphash13(*secret, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
}

const RepeatedKeys::Notes* RepeatedKeys::notes_of(const Json& object) const {
  if (by_object_.empty()) return nullptr;
  // A value that is not an object has no notes.
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (!members) return nullptr;
  const auto it = by_object_.find(RepeatNoter::identity(*members));
  return it == by_object_.end() ? nullptr : &it->second;
}

bool RepeatedKeys::contains(const Json& object, std::string_view key) const {
  const auto* notes = notes_of(object);
  return notes && notes->contains(key);
}

bool RepeatedKeys::any_in(const Json& object) const { return notes_of(object) != nullptr; }

std::optional<std::string_view> RepeatedKeys::first_of(const Json& object,
                                                       std::span<const std::string_view> names) const {
  const auto* notes = notes_of(object);
  if (!notes) return std::nullopt;
  std::optional<std::string_view> first;
  std::size_t first_place = 0;
  for (const auto name : names) {
    const auto it = notes->find(name);
    // Keeps the name read earliest, and on equal places the one listed first. With a at place 2
    // and b at place 0, b is answered.
    if (it == notes->end() || (first && it->second >= first_place)) continue;
    first = name;
    first_place = it->second;
  }
  return first;
}

RepeatedKeys RepeatedKeys::within(const Json& value) const& {
  RepeatedKeys out;
  RepeatNoter::copy_within(*this, value, out);
  return out;
}

RepeatedKeys RepeatedKeys::within(const Json& value) && {
  RepeatedKeys out;
  RepeatNoter::move_within(*this, value, out);
  return out;
}

}  // namespace corvelin::json
