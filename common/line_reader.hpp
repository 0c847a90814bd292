#pragma once
// Bounded line reading over any byte source: lines cut at each line feed, one
// carriage return before it dropped, read through an 8 KiB buffer only while
// bytes are in flight, and never more than the caller's limit collected, so a
// peer that never ends its line cannot exhaust memory. Used by the server's
// JSON-RPC and negotiation lines and by the outbound client's reply and
// handshake lines.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/asio.hpp"
#include "common/charged_buffer.hpp"
#include "common/message_budget.hpp"

namespace corvelin {

// The outcome of one read: bytes delivered, or an error (the end of input is
// asio::error::eof, or a success with nothing delivered).
struct ReadSome {
  std::error_code error;
  std::size_t bytes = 0;
  // The source had nothing more at the moment of the read: it delivered
  // fewer bytes than there was room for, from the connection itself. False
  // whenever a source cannot tell.
  bool emptied = false;
};

// Something bytes are read from, a connection most often.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into `into` (which has room for at least one),
  // or reports the end of input or an error.
  virtual Task<ReadSome> read_some(std::span<char> into) = 0;
  // Bytes already there, taken at once without waiting: a reader that needs
  // an exact count saves a trip through the event loop when they arrived
  // together. 0 when none are ready, or on an error, which the next
  // read_some reports.
  virtual std::size_t read_ready(std::span<char> /*into*/) { return 0; }
  // The share of the process's message budget that what is read from this
  // source counts against; none for a source the budget does not cover.
  // Readers charge what they hold against it and tell it when a message is
  // awaited and when it has arrived.
  virtual MessageGuard* message_guard() { return nullptr; }
};

// Reads lines from a source through a buffer of its own. The source must
// outlive the reader; bytes read past the last line stay in the buffer and
// are lost with the reader, unless taken with take_buffered.
//
// Between lines, with nothing buffered, the reader waits on a small buffer
// of its own: a connection that sits idle (most do, most of the time) holds
// no 8 KiB buffer, and a short line needs no other. Only when a read fills
// the small buffer does the reader take the large one, and it lets it go
// again once everything read has been handed out at a line's end. While it
// holds the large buffer, the buffer counts against the source's budget.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kSmallBufferSize = 512;
  // A line text grown past this is not kept for the next line: what is kept
  // is never counted against the budget, so no more than its allowance.
  static constexpr std::size_t kKeptLineCapacity = kMessageAllowanceBytes;

  enum class Status {
    Line,     // a line (the end of input may have cut it off)
    End,      // end of input before any byte of a line
    TooLong,  // more bytes than the limit before the line feed
    Failed,   // the source reported `error`, or the line would pass the
              // source's message budget (std::errc::no_buffer_space)
  };
  struct Outcome {
    Status status;
    std::error_code error;
  };

  explicit LineReader(ByteSource& source)
      : source_(source), line_(source.message_guard()), large_(source.message_guard()) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, read into line(), without its line feed and one carriage
  // return right before it. At most `limit` bytes (the carriage return of a
  // CR LF not counted) are ever collected. From its first byte, a line's
  // storage counts against the source's budget (charged before it grows),
  // and keeps counting once it has arrived, while it is answered, until the
  // next read_line begins (or the reader goes); storage a long line grew past
  // the allowance is not kept for the next. A line given up (a failed read,
  // one past the budget, a read destroyed while it waits) lets its storage
  // go at once.
  Task<Outcome> read_line(std::size_t limit);
  // The line read last; valid until the next read_line.
  std::string_view line() const { return line_; }

  // Bytes read from the source and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Hands out those bytes, for whoever reads the source next; the reader
  // then holds none. The view lasts until the reader reads again or ends.
  std::string_view take_buffered();
  // Whether the source has reported the end of its input.
  bool ended() const { return ended_; }
  // Whether the large buffer is held (for tests of the memory it costs).
  bool holds_large_buffer() const { return large_.size() != 0; }
  // The room the line's storage has (for tests of what is kept between lines).
  std::size_t line_room() const { return line_.capacity(); }

 private:
  // Reads into the emptied buffer; `between_lines` when no line is partly
  // collected, the moment to let the large buffer go.
  Task<ReadSome> refill(bool between_lines);
  char* data() { return large_.size() != 0 ? large_.data() : small_.data(); }

  ByteSource& source_;
  ChargedBuffer line_;   // from a line's first byte until the next line begins
  ChargedBuffer large_;  // kBufferSize bytes, held only while bytes are in flight
  std::size_t begin_ = 0;          // of the buffered bytes, in data()
  std::size_t end_ = 0;
  bool ended_ = false;
  std::array<char, kSmallBufferSize> small_;
};

}  // namespace corvelin
