#pragma once
// Bounded line reading over any byte source: lines cut at each line feed, one
// carriage return before it dropped, read through one fixed 8 KiB buffer, and
// never more than the caller's limit collected, so a peer that never ends its
// line cannot exhaust memory. Used by the server's JSON-RPC and negotiation
// lines and by the outbound client's reply and handshake lines.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/asio.hpp"

namespace corvelin {

// The outcome of one read: bytes delivered, or an error (the end of input is
// asio::error::eof, or a success with nothing delivered).
struct ReadSome {
  std::error_code error;
  std::size_t bytes = 0;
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
};

// Reads lines from a source through a fixed buffer of its own. The source
// must outlive the reader; bytes read past the last line stay in the buffer
// and are lost with the reader.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  enum class Status {
    Line,     // a line (the end of input may have cut it off)
    End,      // end of input before any byte of a line
    TooLong,  // more bytes than the limit before the line feed
    Failed,   // the source reported `error`
  };
  struct Outcome {
    Status status;
    std::error_code error;
  };

  explicit LineReader(ByteSource& source) : source_(source) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line`, without its line feed and one carriage return
  // right before it. At most `limit` bytes (the carriage return of a CR LF
  // not counted) are ever collected.
  Task<Outcome> read_line(std::string& line, std::size_t limit);

  // Bytes read from the source and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Whether the source has reported the end of its input.
  bool ended() const { return ended_; }

 private:
  ByteSource& source_;
  std::array<char, kBufferSize> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace corvelin
