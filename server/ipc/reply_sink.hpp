#pragma once
// Where the reply to one request line goes, piece by piece (one piece per
// batch element), so that a batch's reply is never held whole: a stream sink
// writes it out as it grows, a one-piece sink builds it whole but refuses to
// grow past a frame limit.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/asio.hpp"

namespace corvelin::ipc {

class ReplySink {
 public:
  virtual ~ReplySink() = default;

  // The reply text not yet handed on; the next piece is appended here. No
  // piece appended for a line means no reply at all (notifications).
  std::string& text() { return text_; }
  // A whole piece was appended. False: the connection must close.
  virtual Task<bool> piece_added() = 0;
  // The line's reply is complete and is handed on (nothing when no piece
  // was appended). False: the connection must close.
  virtual Task<bool> finish() = 0;
  // The line ends unanswered midway (the server is stopping): what a stream
  // sink holds is still written, a one-piece sink drops it.
  virtual Task<void> abandon() = 0;

 protected:
  std::string text_;
};

// Gathers the reply and writes it to the stream once it passes the flush
// threshold and at the end, where the line feed is added. A line's reply
// thus needs at most the threshold plus one piece in memory, whatever the
// batch holds; the socket's back-pressure paces the rest.
template <class Stream>
class StreamReplySink final : public ReplySink {
 public:
  static constexpr std::size_t kFlushThreshold = 64 * 1024;

  explicit StreamReplySink(Stream& stream) : stream_(stream) {}

  Task<bool> piece_added() override {
    if (text_.size() < kFlushThreshold) co_return true;
    co_return co_await write_out();
  }

  Task<bool> finish() override {
    if (text_.empty() && !line_started_) co_return true;
    text_.push_back('\n');
    const bool written = co_await write_out();
    line_started_ = false;
    // A buffer that one large reply grew is not kept for the connection's
    // whole life; the usual small one is, so single replies allocate nothing.
    if (text_.capacity() > 2 * kFlushThreshold) std::string().swap(text_);
    co_return written;
  }

  Task<void> abandon() override {
    if (!text_.empty()) co_await write_out();
    line_started_ = false;
  }

 private:
  Task<bool> write_out() {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text_), use_tuple);
    text_.clear();
    line_started_ = true;
    co_return !ec;
  }

  Stream& stream_;
  bool line_started_ = false;  // part of this line's reply is already written
};

// Builds the reply whole, for a transport that must send it as one frame.
// Past `limit` bytes it stops (one WARN), drops what it holds and the
// connection closes; the check follows each piece, so at most one piece
// more than the limit is ever held.
class BoundedReplySink final : public ReplySink {
 public:
  // Sends one complete reply; false when it could not be sent.
  using Deliver = std::function<Task<bool>(std::string_view reply)>;

  BoundedReplySink(std::size_t limit, Deliver deliver);

  Task<bool> piece_added() override;
  Task<bool> finish() override;
  Task<void> abandon() override;

 private:
  bool within_limit();

  std::size_t limit_;
  Deliver deliver_;
};

}  // namespace corvelin::ipc
