#include "common/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace corvelin {

Task<ReadSome> LineReader::refill(bool between_lines) {
  if (between_lines) large_.release();
  begin_ = 0;
  end_ = 0;
  if (large_.size() != 0) co_return co_await source_.read_some(std::span<char>(large_.data(), kBufferSize));
  ReadSome got = co_await source_.read_some(small_);
  if (got.error || got.bytes < small_.size()) co_return got;
  // A full small buffer: more is likely there. Move to the large one and
  // take what has already arrived, without waiting for more. It is the
  // peer's doing, so it counts against the budget while it is held.
  if (!large_.resize(kBufferSize)) co_return ReadSome{std::make_error_code(std::errc::no_buffer_space), 0};
  std::memcpy(large_.data(), small_.data(), got.bytes);
  got.bytes += source_.read_ready(std::span<char>(large_.data() + got.bytes, kBufferSize - got.bytes));
  co_return got;
}

std::string_view LineReader::take_buffered() {
  const std::string_view rest(data() + begin_, end_ - begin_);
  begin_ = end_;
  return rest;
}

namespace {

// A line that does not arrive lets its storage go with its charge, however
// the read ends: an error, the budget, or its frame destroyed at shutdown.
class GiveUpLine {
 public:
  explicit GiveUpLine(ChargedBuffer& line) : line_(line) {}
  ~GiveUpLine() {
    if (!kept_) line_.release();
  }
  GiveUpLine(const GiveUpLine&) = delete;
  GiveUpLine& operator=(const GiveUpLine&) = delete;
  void keep() { kept_ = true; }

 private:
  ChargedBuffer& line_;
  bool kept_ = false;
};

}  // namespace

Task<LineReader::Outcome> LineReader::read_line(std::size_t limit) {
  // The last line has been answered: only the room it keeps is counted.
  line_.reset();
  MessageGuard* const guard = source_.message_guard();
  const SettleOnExit settled(guard);
  GiveUpLine given_up(line_);
  for (;;) {
    if (begin_ == end_ && !ended_) {
      // A line started and not finished: its bytes are now awaited, under
      // the stall deadline.
      if (guard && !line_.empty()) guard->awaiting();
      const ReadSome got = co_await refill(line_.empty());
      if (got.error && got.error != asio::error::eof) co_return Outcome{Status::Failed, got.error};
      // Asking again after the end of input would wait for an event that
      // never comes, so the end is remembered.
      ended_ = got.error == asio::error::eof || got.bytes == 0;
      end_ = ended_ ? 0 : got.bytes;
    }
    if (begin_ == end_) {
      if (line_.empty()) co_return Outcome{Status::End, {}};
      if (guard) guard->arrived();
      given_up.keep();
      co_return Outcome{line_.size() > limit ? Status::TooLong : Status::Line, {}};
    }
    const char* start = data() + begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
    // One byte of slack: it may be the carriage return of a CR LF.
    if (line_.size() + take > limit + 1) co_return Outcome{Status::TooLong, {}};
    if (!line_.append(start, take)) {
      co_return Outcome{Status::Failed, std::make_error_code(std::errc::no_buffer_space)};
    }
    begin_ += take;
    if (feed) {
      ++begin_;
      if (line_.ends_with('\r')) line_.pop_back();
      if (guard) guard->arrived();
      given_up.keep();
      co_return Outcome{line_.size() > limit ? Status::TooLong : Status::Line, {}};
    }
  }
}

}  // namespace corvelin
