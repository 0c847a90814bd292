#include "common/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/task_runner.hpp"

namespace corvelin {
namespace {

using corvelin::testing::run_here;

// Hands out scripted chunks: each read_some takes the next chunk (as much of
// it as fits; the rest stays first in line), and read_ready takes what is
// left of the current chunk only, as a socket hands over what has arrived.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}

  Task<ReadSome> read_some(std::span<char> into) override {
    if (chunks_.empty()) co_return ReadSome{asio::error::eof, 0};
    co_return ReadSome{{}, take(into)};
  }
  std::size_t read_ready(std::span<char> into) override {
    if (!partial_ || chunks_.empty()) return 0;
    return take(into);
  }

 private:
  std::size_t take(std::span<char> into) {
    std::string& front = chunks_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::memcpy(into.data(), front.data(), n);
    front.erase(0, n);
    partial_ = !front.empty();
    if (!partial_) chunks_.pop_front();
    return n;
  }

  std::deque<std::string> chunks_;
  bool partial_ = false;
};

struct Read {
  LineReader::Status status;
  std::string line;
  bool large;  // the reader holds its large buffer afterwards
};

std::vector<Read> read_all(std::vector<std::string> chunks, std::size_t limit) {
  ScriptedSource source(std::move(chunks));
  LineReader reader(source);
  std::vector<Read> out;
  for (;;) {
    const auto outcome = run_here(reader.read_line(limit));
    out.push_back(Read{outcome.status, std::string(reader.line()), reader.holds_large_buffer()});
    if (outcome.status != LineReader::Status::Line) return out;
  }
}

TEST(LineReaderTest, LinesAcrossBuffersAndTheMemoryTheyHold) {
  using S = LineReader::Status;
  const std::string small(100, 's');
  const std::string medium(3000, 'm');  // past the small buffer, within the large one
  const std::string big(20000, 'b');    // past both
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    std::vector<Read> expected;
  };
  const Case cases[] = {
      {"short lines, CR LF and LF", {"a\r\nb\n", "c\n"}, 100,
       {{S::Line, "a", false}, {S::Line, "b", false}, {S::Line, "c", false}, {S::End, "", false}}},
      {"a line split over reads", {"ab", "c\r", "\nd"}, 100,
       {{S::Line, "abc", false}, {S::Line, "d", false}, {S::End, "", false}}},
      {"a medium line arriving at once", {medium + "\n" + small + "\n"}, 100000,
       // Both lines came in one read: the large buffer stays until the
       // second is handed out, and goes at the next read.
       {{S::Line, medium, true}, {S::Line, small, true}, {S::End, "", false}}},
      {"a big line in pieces", {big.substr(0, 9000), big.substr(9000) + "\nx\n"}, 100000,
       {{S::Line, big, true}, {S::Line, "x", true}, {S::End, "", false}}},
      {"a short line after a long one is read through the small buffer", {medium + "\n", "y\n"}, 100000,
       {{S::Line, medium, true}, {S::Line, "y", false}, {S::End, "", false}}},
      {"too long", {big + "\n"}, 10000, {{S::TooLong, "", true}}},
      {"the end cuts a line off", {"tail"}, 100, {{S::Line, "tail", false}, {S::End, "", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_all(c.chunks, c.limit);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].status, c.expected[i].status);
      if (got[i].status == S::Line) {
        EXPECT_EQ(got[i].line, c.expected[i].line);
      }
      EXPECT_EQ(got[i].large, c.expected[i].large);
    }
  }
}

TEST(LineReaderTest, ALongLinesStorageIsNotKeptForTheNext) {
  ScriptedSource source({std::string(50000, 'x') + "\nshort\n"});
  LineReader reader(source);
  ASSERT_EQ(run_here(reader.read_line(100000)).status, LineReader::Status::Line);
  EXPECT_GE(reader.line_room(), 50000u);
  ASSERT_EQ(run_here(reader.read_line(100000)).status, LineReader::Status::Line);
  EXPECT_EQ(reader.line(), "short");
  EXPECT_LE(reader.line_room(), LineReader::kKeptLineCapacity);
}

TEST(LineReaderTest, HandsOutWhatItReadPastTheLine) {
  // Behind the line: a few bytes, or enough to have filled the small buffer.
  for (const std::string& rest : {std::string("first\nsec"), std::string(3000, 'r') + "\nsec"}) {
    SCOPED_TRACE(rest.size());
    ScriptedSource source({"offer\r\n" + rest, "ond\n"});
    LineReader reader(source);
    ASSERT_EQ(run_here(reader.read_line(100)).status, LineReader::Status::Line);
    EXPECT_EQ(reader.take_buffered(), rest);
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(reader.take_buffered(), "");
    // What was taken is not read again: the next line starts at the source.
    ASSERT_EQ(run_here(reader.read_line(100)).status, LineReader::Status::Line);
    EXPECT_EQ(reader.line(), "ond");
  }
}

}  // namespace
}  // namespace corvelin
