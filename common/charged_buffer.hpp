#pragma once
// A byte buffer that owns its storage and the storage's charge against a
// connection's share of the message budget, as a unique_ptr owns its
// pointer: it is charged before it grows (a growth the budget refuses leaves
// it as it was), and the charge follows its storage down as it shrinks
// (reset between messages, let go or destroyed). Lines, frames, request and reply texts are held in
// one; without a share it counts nothing and is a plain string.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/message_budget.hpp"

namespace corvelin {

class ChargedBuffer {
 public:
  ChargedBuffer() = default;
  explicit ChargedBuffer(MessageGuard* share) : charge_(share) {}
  ChargedBuffer(ChargedBuffer&& other) noexcept = default;
  ChargedBuffer& operator=(ChargedBuffer&& other) noexcept;
  ChargedBuffer(const ChargedBuffer&) = delete;
  ChargedBuffer& operator=(const ChargedBuffer&) = delete;

  // Room for `bytes` in all, charged first. False, after the budget's WARN,
  // with the buffer as it was, when that would pass the budget.
  [[nodiscard]] bool reserve(std::size_t bytes) { return bytes <= text_.capacity() || grow(bytes); }
  // `bytes` long, new bytes zero; false as reserve is.
  [[nodiscard]] bool resize(std::size_t bytes) {
    if (!reserve(bytes)) return false;
    text_.resize(bytes);
    return true;
  }

  // Appends, growing as a string grows, charged first. An append the budget
  // refuses adds nothing and marks the buffer refused(): every later append
  // adds nothing either, until it is cleared, so a writer that appends in
  // many steps looks once, at the end. False when nothing was added.
  bool append(const char* bytes, std::size_t count) {
    if (!room(count)) return false;
    text_.append(bytes, count);
    return true;
  }
  bool append(std::string_view bytes) { return append(bytes.data(), bytes.size()); }
  bool append(std::size_t count, char c) {
    if (!room(count)) return false;
    text_.append(count, c);
    return true;
  }
  bool push_back(char c) {
    if (!room(1)) return false;
    text_.push_back(c);
    return true;
  }
  ChargedBuffer& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  ChargedBuffer& operator+=(char c) {
    push_back(c);
    return *this;
  }
  void pop_back() { text_.pop_back(); }
  // Whether an append was refused since the buffer was last cleared.
  bool refused() const { return refused_; }
  // Marked as an append the budget refused would mark it: a part of the
  // text it was to hold could not be kept (the budget refused a value it is
  // written from), so the text must not go out.
  void refuse() { refused_ = true; }

  // Empties it and keeps its storage (still charged), for a text that grows
  // again at once: the next piece of the same reply.
  void clear() {
    text_.clear();
    refused_ = false;
  }
  // Empties it between two messages: storage past the budget's allowance for
  // a kept buffer goes, with its charge; the usual small room is kept.
  void reset();
  // Empties it and lets all its storage go, with its charge.
  void release();
  // Keeps only `count` bytes from `from` on, moved to the front of new
  // storage of `room` bytes (at least `count`) when the storage held is
  // larger than that; the charge follows it down. A large message's room
  // goes this way, its unread tail kept.
  void keep_only(std::size_t from, std::size_t count, std::size_t room);

  char* data() { return text_.data(); }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  std::size_t capacity() const { return text_.capacity(); }
  bool empty() const { return text_.empty(); }
  char back() const { return text_.back(); }
  bool ends_with(char c) const { return text_.ends_with(c); }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }

  // What it holds against its share, for tests: its storage's room.
  std::size_t charged() const { return charge_.bytes(); }
  MessageGuard* share() const { return charge_.share(); }

 private:
  // Room for `count` more bytes; on refusal the buffer is marked refused.
  bool room(std::size_t count) {
    if (refused_) return false;
    return text_.size() + count <= text_.capacity() || grow_for(text_.size() + count);
  }
  bool grow_for(std::size_t need);
  // Grows the storage to exactly what grown_room gives for `need`: the old
  // and the new storage are both counted while the bytes move.
  bool grow(std::size_t need);

  // First, so that it goes after the storage it counts.
  BudgetCharge charge_;
  std::string text_;
  bool refused_ = false;
};

}  // namespace corvelin
