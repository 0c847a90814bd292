#include "common/charged_buffer.hpp"

#include <cstring>
#include <utility>

namespace corvelin {

ChargedBuffer& ChargedBuffer::operator=(ChargedBuffer&& other) noexcept {
  if (this != &other) {
    // A string moved into keeps its own storage when the source's text is
    // short enough to sit inside the source: that storage would stay on,
    // counted by nobody, under the source's charge. So the old storage goes
    // first, with its charge, and the source's is taken whole.
    release();
    text_.swap(other.text_);
    charge_ = std::move(other.charge_);
    refused_ = std::exchange(other.refused_, false);
  }
  return *this;
}

bool ChargedBuffer::grow(std::size_t need) {
  if (!charge_.room_for(text_.capacity(), need)) return false;
  text_.reserve(grown_room(text_.capacity(), need));
  charge_.shrink_to(text_.capacity());
  return true;
}

bool ChargedBuffer::grow_for(std::size_t need) {
  if (grow(need)) return true;
  refused_ = true;
  return false;
}

void ChargedBuffer::reset() {
  clear();
  if (text_.capacity() > kMessageAllowanceBytes) std::string().swap(text_);
  charge_.shrink_to(text_.capacity());
}

void ChargedBuffer::release() {
  clear();
  std::string().swap(text_);
  charge_.release();
}

void ChargedBuffer::keep_only(std::size_t from, std::size_t count, std::size_t room) {
  if (room < count) room = count;
  if (text_.capacity() <= room) {
    std::memmove(text_.data(), text_.data() + from, count);
    text_.resize(count);
    return;
  }
  // The new storage is far smaller than the old, which is still counted
  // while the bytes move.
  std::string kept;
  kept.reserve(room);
  kept.assign(text_.data() + from, count);
  text_.swap(kept);
  std::string().swap(kept);
  charge_.shrink_to(text_.capacity());
}

}  // namespace corvelin
