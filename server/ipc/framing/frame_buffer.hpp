#pragma once
// Length-prefixed frames read through a buffer of the connection's own: one
// read takes in as many frames as have arrived, and the caller can ask for a
// frame that is already whole without waiting for one. A length above the
// caller's limit is refused before its payload is read, and the buffer grows
// only with the bytes that arrive (at most doubling), never to a length a
// peer merely announced. The buffer's room counts against the source's
// message budget for as long as it is held (grown before a frame's bytes
// need it, given back at the next read, or release_room), and a frame that
// would pass the budget is an Io error (std::errc::no_buffer_space). A reader that stops before the
// input ends (the handshake, before the requests that follow it) takes the
// bytes it read ahead and hands them back to the stream.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/charged_buffer.hpp"
#include "common/line_reader.hpp"
#include "common/message_budget.hpp"
#include "server/ipc/framing/length_prefixed.hpp"

namespace corvelin::ipc {

class FrameBuffer {
 public:
  using Frame = std::expected<std::string_view, FrameError>;

  // Room to start with: a frame that fits touches no shared counter.
  static constexpr std::size_t kInitialBytes = kMessageAllowanceBytes;

  // The source must outlive the buffer.
  FrameBuffer(ByteSource& source, std::size_t limit, std::size_t initial = kInitialBytes);

  // The next frame's payload, waiting for its bytes; it stays valid until the
  // next call.
  Task<Frame> next();
  // A frame whose bytes have all arrived, taking in without waiting what the
  // source already has; none when no whole frame is there (an oversized
  // length counts as there, it is an error now).
  std::optional<Frame> next_ready();
  // Whether the frame next() handed out last came with a read that emptied
  // the source, and nothing came after it: at that moment no other frame,
  // nor the start of one, had arrived. False once next_ready() has run.
  bool arrived_alone() const { return arrived_alone_; }

  // Gives back the room of a large frame already handed out (its payload is
  // no longer valid), keeping the bytes after it; the next read does it too.
  // Room within the budget's allowance is kept.
  void release_room();

  // Bytes taken in and not yet handed out as a frame, given up by the buffer:
  // for the stream to read again (ConnectionStream::hand_back). The view
  // stays valid until the next call.
  std::string_view take_unread();
  // Bytes taken in and not yet handed out as a frame.
  std::size_t unread() const { return end_ - begin_; }
  // Bytes held, for tests: what the buffer has room for.
  std::size_t capacity() const { return buffer_.size(); }

 private:
  // The frame at the front, when whole; TooLarge as soon as its length is known.
  std::optional<Frame> take();
  // Bytes the front frame needs in all (header included), as far as known.
  std::size_t needed() const;
  // Moves the unread bytes to the front, grows the buffer when full and
  // gives back the room of a large frame once it has been read; false when
  // the frame in flight would pass the message budget.
  bool make_room();
  // Gives back the room of a frame already handed out, when it passes what
  // is kept; whether it did.
  bool shrink();
  // A frame has been handed out: none is arriving, and the room it holds
  // stays counted until it is given back.
  void arrived();

  ByteSource& source_;
  std::size_t limit_;
  std::size_t initial_;
  ChargedBuffer buffer_;  // its size is its room; [begin_, end_) is unread
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool arrived_alone_ = false;
};

}  // namespace corvelin::ipc
