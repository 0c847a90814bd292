#include "server/ipc/framing/frame_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvelin::ipc {

namespace {

std::uint32_t length_at(const char* header) {
  return decode_frame_header(std::span<const char, kFrameHeaderBytes>(header, kFrameHeaderBytes));
}

}  // namespace

FrameBuffer::FrameBuffer(ByteSource& source, std::size_t limit, std::size_t initial)
    : source_(source),
      limit_(limit),
      initial_(std::max<std::size_t>(initial, kFrameHeaderBytes)),
      buffer_(source.message_guard()) {
  // The first room is within the connection's allowance, so this is refused
  // only to a connection that already holds past it: the buffer then starts
  // empty and grows, counted, with the first bytes.
  (void)buffer_.resize(initial_);
}

std::size_t FrameBuffer::needed() const {
  const std::size_t have = end_ - begin_;
  if (have < kFrameHeaderBytes) return kFrameHeaderBytes;
  return kFrameHeaderBytes + length_at(buffer_.data() + begin_);
}

std::optional<FrameBuffer::Frame> FrameBuffer::take() {
  const std::size_t have = end_ - begin_;
  if (have < kFrameHeaderBytes) return std::nullopt;
  const std::uint32_t length = length_at(buffer_.data() + begin_);
  if (length > limit_) return Frame(std::unexpected(FrameError{FrameError::Kind::TooLarge, length}));
  if (have - kFrameHeaderBytes < length) return std::nullopt;
  const std::string_view payload(buffer_.data() + begin_ + kFrameHeaderBytes, length);
  begin_ += kFrameHeaderBytes + length;
  return Frame(payload);
}

std::string_view FrameBuffer::take_unread() {
  const std::string_view rest(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return rest;
}

bool FrameBuffer::shrink() {
  const std::size_t unread = end_ - begin_;
  if (buffer_.size() <= std::max(initial_, kMessageAllowanceBytes) || unread > initial_) return false;
  // A large frame has gone: its room goes too, so an idle connection (or one
  // busy with the frame's request) holds little.
  buffer_.keep_only(begin_, unread, initial_);
  (void)buffer_.resize(initial_);  // within the room kept
  begin_ = 0;
  end_ = unread;
  return true;
}

void FrameBuffer::release_room() { shrink(); }

void FrameBuffer::arrived() {
  if (MessageGuard* guard = source_.message_guard()) guard->arrived();
}


bool FrameBuffer::make_room() {
  shrink();
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With part of a frame there, its bytes are now awaited, under the
  // message's deadlines.
  MessageGuard* guard = source_.message_guard();
  if (guard && end_ > 0) guard->awaiting();
  if (end_ < buffer_.size()) return true;
  // Full, with the front frame still incomplete: room for twice as many
  // bytes, but never for more than that frame needs (its length is within
  // the limit by now), and straight to that when doubling would leave one
  // small step, which would move the whole frame once more. The storage
  // itself at least doubles, as a string's does, and is charged as it is:
  // a frame may hold up to about twice its length while it arrives.
  const std::size_t want = std::max(needed(), end_ + 1);
  std::size_t grown = std::min(want, 2 * buffer_.size());
  if (want - grown <= kFrameGrowthStep) grown = want;
  // Counted before the buffer grows, both storages while the bytes move.
  return buffer_.resize(grown);
}

std::optional<FrameBuffer::Frame> FrameBuffer::next_ready() {
  arrived_alone_ = false;
  if (auto frame = take()) {
    arrived();
    return frame;
  }
  if (!make_room()) return Frame(std::unexpected(over_budget()));
  const std::size_t got = source_.read_ready(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  end_ += got;
  auto frame = take();
  if (frame) arrived();
  return frame;
}

Task<FrameBuffer::Frame> FrameBuffer::next() {
  const SettleOnExit settled(source_.message_guard());
  bool emptied = false;  // by the last read
  for (;;) {
    if (auto frame = take()) {
      arrived_alone_ = emptied && *frame && unread() == 0;
      if (*frame) arrived();
      co_return std::move(*frame);
    }
    if (!make_room()) co_return std::unexpected(over_budget());
    const std::span<char> room(buffer_.data() + end_, buffer_.size() - end_);
    const ReadSome read = co_await source_.read_some(room);
    if (read.error && read.error != asio::error::eof) {
      co_return std::unexpected(FrameError{FrameError::Kind::Io, 0, read.error});
    }
    if (read.error || read.bytes == 0) {
      const std::size_t have = end_ - begin_;
      if (have == 0) co_return std::unexpected(FrameError{FrameError::Kind::End});
      if (have < kFrameHeaderBytes) co_return std::unexpected(FrameError{FrameError::Kind::TruncatedHeader});
      co_return std::unexpected(FrameError{FrameError::Kind::TruncatedPayload, length_at(buffer_.data() + begin_)});
    }
    end_ += read.bytes;
    emptied = read.emptied;
  }
}

}  // namespace corvelin::ipc
