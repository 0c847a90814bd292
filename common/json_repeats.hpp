#pragma once
// The keys given more than once in the objects of a value read by
// parse_noting_repeats, for the record readers that must refuse a member of
// their own given twice: noted and looked up in constant time a key, in
// reading order, and kept apart per object.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json_write.hpp"
#include "common/siphash.hpp"

namespace corvelin::json {

// Draws the process's key for hashing keys given twice, once, from the
// kernel's random source (getrandom(2), which waits at boot until the source
// is ready; OpenSSL is not loaded for it). Call it at start, before any JSON
// from a peer is read: a key anyone could guess lets a text of colliding keys
// make every lookup linear. The error says why no key could be drawn; the
// process must not serve then. Later calls answer the first one's outcome.
std::expected<void, std::string> draw_repeat_key();

namespace detail {
// The kernel's random source as getrandom(2) is called.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
// A key from `source`, retried on EINTR and short reads; the error names
// the source's errno. An all-zero key is refused: the kernel's source gives
// one once in 2^128 draws, and a source that claims bytes it never wrote
// gives it every time.
std::expected<SipHashKey, std::string> repeat_key_from(RandomSource source);
// The key the reader hashes with, drawn on first use, or why none could be.
const std::expected<SipHashKey, std::string>& repeat_key_in_use();
}  // namespace detail

// The keys that were given more than once in the objects of one value read by
// parse_noting_repeats. A dynamic value cannot hold a key twice, yet a record
// read from it later must refuse one of its own members given twice while
// members it skips may repeat freely; this keeps what the value lost. Objects
// are known by their member storage, which a move of the value keeps and a
// copy does not (a copy reads as free of repeats).
class RepeatedKeys {
 public:
  static const RepeatedKeys& none();

  bool empty() const { return by_object_.empty(); }
  // Whether `key` was given more than once in `object`.
  bool contains(const Json& object, std::string_view key) const;
  // Whether any key was given more than once in `object`.
  bool any_in(const Json& object) const;
  // The first of `names` given more than once in `object`, in reading order.
  std::optional<std::string_view> first_of(const Json& object, std::span<const std::string_view> names) const;
  // What is noted for the objects inside `value` alone: the storage of the
  // others may be freed and reused once the rest of the read value is gone.
  RepeatedKeys within(const Json& value) const&;
  // The same, taken rather than copied: nothing of it is left here.
  RepeatedKeys within(const Json& value) &&;

 private:
  friend class RepeatNoter;
  // Keys are hashed under a key of the process's own, drawn at random, so
  // that no text can be made of keys that all meet in one bucket. Not
  // noexcept, so that a table keeps each key's hash and its growth hashes
  // nothing again.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
  };
  // One object's repeated keys, each with its place in reading order: noting
  // and looking up a key cost the same however many there are.
  using Notes = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  const Notes* notes_of(const Json& object) const;

  // Looked up by object so that a batch of many elements costs each element
  // only its own params.
  std::unordered_map<const void*, Notes> by_object_;
};

// The reader's side of RepeatedKeys.
class RepeatNoter {
 public:
  static const void* identity(const Json::object_t& object) { return &object; }

  // What noting a key added: the object's first note, the key's first note.
  struct Added {
    bool object = false;
    bool key = false;
  };
  static Added note(RepeatedKeys& repeated, const Json::object_t& object, const std::string& key);

  // The earlier value of a repeated key is about to be replaced: what was
  // noted inside it would otherwise name storage that a later object reuses.
  static void forget_within(RepeatedKeys& repeated, const Json& replaced);

  static void copy_within(const RepeatedKeys& from, const Json& value, RepeatedKeys& to);
  static void move_within(RepeatedKeys& from, const Json& value, RepeatedKeys& to);
};

}  // namespace corvelin::json
