#include "common/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace corvelin {

Task<ReadSome> LineReader::refill(bool between_lines) {
  if (between_lines) {
    large_.reset();
    large_charge_.release();
  }
  begin_ = 0;
  end_ = 0;
  if (large_) co_return co_await source_.read_some(std::span<char>(large_.get(), kBufferSize));
  ReadSome got = co_await source_.read_some(small_);
  if (got.error || got.bytes < small_.size()) co_return got;
  // A full small buffer: more is likely there. Move to the large one and
  // take what has already arrived, without waiting for more. It is the
  // peer's doing, so it counts against the budget while it is held.
  if (!large_charge_.hold(kBufferSize)) co_return ReadSome{std::make_error_code(std::errc::no_buffer_space), 0};
  large_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::memcpy(large_.get(), small_.data(), got.bytes);
  got.bytes += source_.read_ready(std::span<char>(large_.get() + got.bytes, kBufferSize - got.bytes));
  co_return got;
}

std::string_view LineReader::take_buffered() {
  const std::string_view rest(data() + begin_, end_ - begin_);
  begin_ = end_;
  return rest;
}

bool LineReader::append(std::string& line, const char* bytes, std::size_t count) {
  const std::size_t need = line.size() + count;
  if (need > line.capacity()) {
    // Counted before the string grows.
    if (!line_charge_.room_for(line.capacity(), need)) return false;
    line.reserve(grown_room(line.capacity(), need));
    line_charge_.shrink_to(line.capacity());
  }
  line.append(bytes, count);
  return true;
}

namespace {

// A line that does not arrive lets its storage go with its charge, however
// the read ends: an error, the budget, or its frame destroyed at shutdown.
class GiveUpLine {
 public:
  GiveUpLine(std::string& line, BudgetCharge& charge) : line_(line), charge_(charge) {}
  ~GiveUpLine() {
    if (kept_) return;
    std::string().swap(line_);
    charge_.release();
  }
  GiveUpLine(const GiveUpLine&) = delete;
  GiveUpLine& operator=(const GiveUpLine&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string& line_;
  BudgetCharge& charge_;
  bool kept_ = false;
};

}  // namespace

Task<LineReader::Outcome> LineReader::read_line(std::string& line, std::size_t limit) {
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  line.clear();
  MessageGuard* const guard = source_.message_guard();
  // The last line has been answered: only the room it keeps is counted.
  if (!line_charge_.hold(line.capacity())) {
    co_return Outcome{Status::Failed, std::make_error_code(std::errc::no_buffer_space)};
  }
  const SettleOnExit settled(guard);
  GiveUpLine given_up(line, line_charge_);
  for (;;) {
    if (begin_ == end_ && !ended_) {
      // A line started and not finished: its bytes are now awaited, under
      // the stall deadline.
      if (guard && !line.empty()) guard->awaiting();
      const ReadSome got = co_await refill(line.empty());
      if (got.error && got.error != asio::error::eof) co_return Outcome{Status::Failed, got.error};
      // Asking again after the end of input would wait for an event that
      // never comes, so the end is remembered.
      ended_ = got.error == asio::error::eof || got.bytes == 0;
      end_ = ended_ ? 0 : got.bytes;
    }
    if (begin_ == end_) {
      if (line.empty()) co_return Outcome{Status::End, {}};
      if (guard) guard->arrived();
      given_up.keep();
      co_return Outcome{line.size() > limit ? Status::TooLong : Status::Line, {}};
    }
    const char* start = data() + begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
    // One byte of slack: it may be the carriage return of a CR LF.
    if (line.size() + take > limit + 1) co_return Outcome{Status::TooLong, {}};
    if (!append(line, start, take)) co_return Outcome{Status::Failed, std::make_error_code(std::errc::no_buffer_space)};
    begin_ += take;
    if (feed) {
      ++begin_;
      if (line.ends_with('\r')) line.pop_back();
      if (guard) guard->arrived();
      given_up.keep();
      co_return Outcome{line.size() > limit ? Status::TooLong : Status::Line, {}};
    }
  }
}

}  // namespace corvelin
