#include "server/ipc/framing/frame_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvelin::ipc {

namespace {

std::uint32_t length_at(const char* header) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(header[i]);
  return length;
}

}  // namespace

FrameBuffer::FrameBuffer(ByteSource& source, std::size_t limit, std::size_t initial)
    : source_(source),
      limit_(limit),
      initial_(std::max<std::size_t>(initial, kFrameHeaderBytes)),
      buffer_(initial_, '\0') {}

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

void FrameBuffer::make_room() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == 0 && buffer_.size() > kFrameGrowthStep) {
    // A large frame has gone: its room goes too, so an idle connection holds little.
    std::string(initial_, '\0').swap(buffer_);
    return;
  }
  if (end_ < buffer_.size()) return;
  // Full, with the front frame still incomplete: double, but never past what
  // that frame needs (its length is within the limit by now).
  const std::size_t want = std::max(needed(), end_ + 1);
  buffer_.resize(std::min(want, 2 * buffer_.size()));
}

std::optional<FrameBuffer::Frame> FrameBuffer::next_ready() {
  if (auto frame = take()) return frame;
  make_room();
  const std::size_t got = source_.read_ready(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  end_ += got;
  return take();
}

Task<FrameBuffer::Frame> FrameBuffer::next() {
  for (;;) {
    if (auto frame = take()) co_return std::move(*frame);
    make_room();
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
  }
}

}  // namespace corvelin::ipc
