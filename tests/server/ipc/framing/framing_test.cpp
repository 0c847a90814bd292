/*
 * Tests the length-prefixed frame reader and writer, and the line framing, against scripted
 * sources and socket pairs. ScriptedSource hands out one chunk per read, so each case picks where
 * reads split frames. read_all drains a FrameBuffer, taking frames already whole through
 * next_ready before awaiting next, and then takes back the bytes read ahead. The cases check the
 * payloads, the FrameError that ends them, the bytes given back, arrived_alone, how room grows,
 * each protocol's error texts, and a write-then-read round trip at the largest frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "server/ipc/framing/line.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::stream_pair;

// Hands out scripted chunks, one per read (cut to the reader's room), then
// the end of input; counts the reads. With `tells_emptied`, a read that ends
// a chunk with room to spare says the source had nothing more then.
class ScriptedSource final : public ByteSource {
 public:
  // The chunks go into a deque so that read_some can consume them from the front.
  explicit ScriptedSource(std::vector<std::string> chunks, bool tells_emptied = false)
      : chunks_(chunks.begin(), chunks.end()), tells_emptied_(tells_emptied) {}

  Task<ReadSome> read_some(std::span<char> into) override {
    ++reads_;
    // With no chunks left, every read reports eof with zero bytes. The cases show that the reader
    // turns this into End, or into a truncation error when it holds part of a frame.
    if (chunks_.empty()) co_return ReadSome{asio::error::eof, 0};
    std::string& chunk = chunks_.front();
    // A chunk larger than the room is cut, and its remainder waits at the front for the next read:
    // a 10-byte chunk read into 4 bytes of room leaves 6.
    const std::size_t n = std::min(chunk.size(), into.size());
    std::copy_n(chunk.data(), n, into.data());
    chunk.erase(0, n);
    // The flag is set only when this read finished the chunk without filling the room. A read that
    // exactly fills the room says nothing, as the case "a read that filled the room" relies on.
    const bool emptied = tells_emptied_ && chunk.empty() && n < into.size();
    // The chunk is dropped only once it is fully consumed, so the next read starts on the
    // following chunk.
    if (chunk.empty()) chunks_.pop_front();
    co_return ReadSome{{}, n, emptied};
  }

  int reads() const { return reads_; }
  // What was never read.
  std::string rest() const {
    std::string out;
    for (const auto& chunk : chunks_) out += chunk;
    return out;
  }

 private:
  std::deque<std::string> chunks_;
  bool tells_emptied_ = false;
  int reads_ = 0;
};

// Spelled out here rather than with the encoder under test.
std::string header(std::uint32_t length) {
  // Big-endian: header(258) gives the bytes 00 00 01 02, each cast keeping the low eight bits of
  // the shifted value.
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

class FramingTest : public ::testing::Test {
 protected:
  struct Read {
    std::vector<std::string> payloads;
    FrameError error;
    std::string handed_back;  // what the reader had read ahead and not handed out
  };

  // The payloads read until the first error, that error, and the bytes the
  // reader gives up then. Frames already whole are taken without reading
  // again.
  Read read_all(ByteSource& source, std::size_t limit) {
    // The source and limit are coroutine parameters, not captures, so they live in the coroutine
    // frame rather than in the lambda object, which ends with this expression.
    return runner_.run([](ByteSource& from, std::size_t max) -> Task<Read> {
      FrameBuffer frames(from, max);
      Read out;
      auto frame = co_await frames.next();
      for (;;) {
        if (!frame) {
          out.error = frame.error();
          break;
        }
        out.payloads.emplace_back(*frame);
        // A frame already whole in the buffer is taken without awaiting the source; only when none
        // is ready does next() read again.
        if (auto ready = frames.next_ready()) {
          frame = std::move(*ready);
        } else {
          frame = co_await frames.next();
        }
      }
      // After take_unread the reader holds nothing, which the following check confirms.
      out.handed_back = frames.take_unread();
      EXPECT_EQ(frames.unread(), 0u);
      co_return out;
    }(source, limit));
  }

  corvelin::testing::TaskRunner runner_;
};

TEST_F(FramingTest, ReadsFramesByTheirLengthUpToTheLimit) {
  using Kind = FrameError::Kind;
  const std::string eight(8, 'x');
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> payloads;
    FrameError error;
    std::string unread;  // after the frames handed out
  } cases[] = {
      {"nothing", {}, {}, {Kind::End}, ""},
      {"exactly the limit", {header(8) + eight}, {eight}, {Kind::End}, ""},
      {"empty frame", {header(0)}, {""}, {Kind::End}, ""},
      {"one above the limit: refused at its length",
       {header(9), eight + "x"},
       {},
       {Kind::TooLarge, 9},
       header(9) + eight + "x"},
      {"the largest length", {header(0xFFFFFFFF)}, {}, {Kind::TooLarge, 0xFFFFFFFF}, header(0xFFFFFFFF)},
      {"short header", {std::string("\0\0", 2)}, {}, {Kind::TruncatedHeader}, std::string("\0\0", 2)},
      {"short payload", {header(5) + "abc"}, {}, {Kind::TruncatedPayload, 5}, header(5) + "abc"},
      {"several frames in one read", {header(1) + "a" + header(2) + "bc" + header(0)}, {"a", "bc", ""}, {Kind::End}, ""},
      {"frames split across reads",
       {std::string(1, '\0'), std::string(2, '\0'), "\3a", "b", std::string("c\0\0\0\1d", 6)},
       {"abc", "d"},
       {Kind::End},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.chunks);
    // With a limit of 8, an 8-byte payload is read and a 9-byte length is refused at its header.
    const Read read = read_all(source, 8);
    EXPECT_EQ(read.payloads, c.payloads);
    EXPECT_EQ(read.error, c.error);
    // The bytes given back, followed by what the source never delivered, must equal the stream
    // after the last frame handed out. For "one above the limit", both chunks come back whole,
    // header included.
    EXPECT_EQ(read.handed_back + source.rest(), c.unread);
  }
}

TEST_F(FramingTest, AReaderThatStopsHandsBackTheBytesAfterItsLastFrameInOrder) {
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::string handed_back;
    std::string rest;
  } cases[] = {
      {"the next frame and more in the same read", {header(1) + "a" + header(2) + "bctail"}, header(2) + "bctail", ""},
      {"part of the next frame read, the rest in the source", {header(1) + "a" + header(2), "bc"}, header(2), "bc"},
      {"nothing read past the frame", {header(1) + "a", "next"}, "", "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.chunks);
    const auto handed_back = runner_.run([](ByteSource& from) -> Task<std::string> {
      FrameBuffer frames(from, 8);
      auto first = co_await frames.next();
      // Only the first frame is taken; anything buffered past it must come back through
      // take_unread.
      EXPECT_EQ(first, FrameBuffer::Frame("a"));
      std::string out(frames.take_unread());
      // Given up: the reader neither hands them out again nor counts them.
      EXPECT_EQ(frames.unread(), 0u);
      // The bytes given up are not offered again as a ready frame.
      EXPECT_FALSE(frames.next_ready().has_value());
      co_return out;
    }(source));
    EXPECT_EQ(handed_back, c.handed_back);
    EXPECT_EQ(source.rest(), c.rest);
  }
}

// A frame arrived alone when the read that completed it emptied the source
// and left nothing behind it: the reader of such a frame need not look for
// more before answering it.
TEST_F(FramingTest, AFrameArrivedAloneOnlyWhenItsLastReadEmptiedTheSourceAndNothingFollowed) {
  // kInitialBytes - 4 of payload plus the 4-byte header fill the initial room exactly, so the read
  // that completes the frame has no room to spare and cannot report the source emptied.
  const std::string big(FrameBuffer::kInitialBytes - 4, 'x');  // with its header, exactly the room
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    bool tells_emptied;
    std::vector<bool> alone;  // for each frame next() hands out
  } cases[] = {
      {"one frame, one read", {header(1) + "a"}, true, {true}},
      {"one frame over two reads", {header(1), "a"}, true, {true}},
      {"two frames in one read", {header(1) + "a" + header(1) + "b"}, true, {false, false}},
      {"a frame and the start of the next", {header(1) + "a" + header(1), "b"}, true, {false, true}},
      {"a read that filled the room", {header(static_cast<std::uint32_t>(big.size())) + big}, true, {false}},
      {"a source that cannot tell", {header(1) + "a"}, false, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.chunks, c.tells_emptied);
    const auto alone = runner_.run([](ByteSource& from) -> Task<std::vector<bool>> {
      // The limit is the binary RPC maximum so that the large case is not refused for its length.
      FrameBuffer frames(from, kBinaryRpcMaxFrameBytes);
      std::vector<bool> out;
      while (co_await frames.next()) out.push_back(frames.arrived_alone());
      co_return out;
    }(source));
    EXPECT_EQ(alone, c.alone);
  }
  // Looking again, even finding nothing, makes what next() said stale.
  ScriptedSource source({header(1) + "a"}, true);
  EXPECT_TRUE(runner_.run([](ByteSource& from) -> Task<bool> {
    FrameBuffer frames(from, 8);
    EXPECT_TRUE((co_await frames.next()).has_value());
    EXPECT_TRUE(frames.arrived_alone());
    // next_ready finds no frame here, yet it still clears what the last next() reported.
    EXPECT_FALSE(frames.next_ready().has_value());
    co_return !frames.arrived_alone();
  }(source)));
}

TEST_F(FramingTest, TheFrameBufferGrowsWithTheBytesThatArriveNotWithTheLengthAnnounced) {
  // 8 MiB announced; 20 KB arrive in pieces, then the end of input.
  std::vector<std::string> chunks{header(kBinaryRpcMaxFrameBytes)};
  for (int i = 0; i < 20; ++i) chunks.emplace_back(1000, 'x');
  ScriptedSource source(chunks);
  // block_on hands back an optional, checked below, where run gives the value itself.
  auto capacity = runner_.runtime().block_on([](ByteSource& from) -> Task<std::size_t> {
    FrameBuffer frames(from, kBinaryRpcMaxFrameBytes);
    auto frame = co_await frames.next();
    EXPECT_EQ(frame, (FrameBuffer::Frame(std::unexpected(FrameError{FrameError::Kind::TruncatedPayload,
                                                                      kBinaryRpcMaxFrameBytes}))));
    co_return frames.capacity();
  }(source));
  ASSERT_TRUE(capacity.has_value());
  // 20 chunks of 1000 bytes plus the 4-byte header make 20004 bytes arrived. Room must cover them
  // but stay within twice that, far below the 8 MiB announced.
  EXPECT_GE(*capacity, 20004u);
  EXPECT_LE(*capacity, 2u * 20004u);
}

TEST_F(FramingTest, AnAnnouncedLengthAloneReservesNothing) {
  // 16 MiB announced, 4 bytes sent, then the end of input.
  ScriptedSource source({header(kZarnMaxFrameBytes) + "abcd"});
  auto capacity = runner_.run([](ByteSource& from) -> Task<std::size_t> {
    FrameBuffer frames(from, kZarnMaxFrameBytes);
    auto frame = co_await frames.next();
    EXPECT_EQ(frame, (FrameBuffer::Frame(std::unexpected(FrameError{FrameError::Kind::TruncatedPayload,
                                                                      kZarnMaxFrameBytes}))));
    co_return frames.capacity();
  }(source));
  // Only 8 bytes arrived, so the room stays within the initial size although 16 MiB was announced.
  EXPECT_LE(capacity, FrameBuffer::kInitialBytes);
}

TEST_F(FramingTest, ErrorsReadInEachProtocolsTexts) {
  using Kind = FrameError::Kind;
  const struct {
    FrameError error;
    const FrameTexts* texts;
    IoError::Kind kind;
    std::string display;
  } cases[] = {
      {{Kind::TooLarge, 16777217}, &kZarnFrameTexts, IoError::Kind::InvalidData, "ZARN frame too large: 16777217"},
      {{Kind::TruncatedHeader}, &kZarnFrameTexts, IoError::Kind::UnexpectedEof, "unexpected end of file"},
      {{Kind::End}, &kZarnFrameTexts, IoError::Kind::UnexpectedEof, "unexpected end of file"},
      {{Kind::TruncatedPayload, 5}, &kZarnFrameTexts, IoError::Kind::UnexpectedEof, "early eof"},
      {{Kind::TooLarge, 8388609}, &kBinaryRpcFrameTexts, IoError::Kind::InvalidData, "frame size too big"},
  };
  for (const auto& c : cases) {
    // frame_io_error maps a FrameError to an IoError kind and a text taken from the protocol's
    // table. TooLarge carries the announced length, here one past each limit.
    const IoError io = frame_io_error(c.error, *c.texts);
    EXPECT_EQ(io.kind(), c.kind) << c.display;
    EXPECT_EQ(io.display(), c.display);
  }
  // The limits are pinned so that the sizes used in the other cases stay meaningful.
  EXPECT_EQ(kZarnMaxFrameBytes, 16777216u);
  EXPECT_EQ(kBinaryRpcMaxFrameBytes, 8388608u);
}

TEST_F(FramingTest, WritesTheLengthThenThePayloadAndReadsBackTheLargestFrame) {
  auto [stream, peer] = stream_pair(runner_.executor());
  const std::string largest(kZarnMaxFrameBytes, 'z');
  std::string received;
  // The peer is drained on its own thread while the frames are written. read_to_end returns once
  // the stream, which is moved into the coroutine, is closed at its end.
  std::thread reader([&] { received = peer.read_to_end(); });
  auto written = runner_.run([](ConnectionStream s, const std::string& big) -> Task<bool> {
    const bool small = (co_await write_frame(s, "hi")).has_value();
    // An empty payload is written as a bare header(0).
    const bool empty = (co_await write_frame(s, "")).has_value();
    co_return small && empty && (co_await write_frame(s, big)).has_value();
  }(std::move(stream), largest));
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, header(2) + "hi" + header(0) + header(kZarnMaxFrameBytes) + largest);

  // Read back through the reader at the exact limit.
  ScriptedSource source({received});
  // A limit equal to the largest payload lets it through, as the "exactly the limit" case shows at
  // 8 bytes.
  const Read read = read_all(source, kZarnMaxFrameBytes);
  ASSERT_EQ(read.payloads.size(), 3u);
  EXPECT_EQ(read.payloads[2].size(), kZarnMaxFrameBytes);
  EXPECT_EQ(read.error, FrameError{FrameError::Kind::End});
}

TEST_F(FramingTest, TheLineFramingCountsWhatItReadPastTheLine) {
  auto [stream, peer] = stream_pair(runner_.executor());
  ASSERT_TRUE(peer.send("first\r\nnext"));
  peer.finish();
  auto seen = runner_.run([](ConnectionStream s) -> Task<std::vector<std::string>> {
    // The byte handed back is read before anything from the socket, so the first line becomes
    // "{first".
    EXPECT_TRUE(s.hand_back("{"));
    LineFraming framing(s, 16);
    std::vector<std::string> out;
    for (;;) {
      const auto next = co_await framing.next_request();
      if (next.status != RequestFraming::Status::Request) break;
      // buffered() counts bytes read past the current line: 4 for "next" after "first\r\n", and 0
      // for the last line, which ends with the input and no line end.
      out.push_back(std::string(framing.request()) + "|" + std::to_string(framing.buffered()));
    }
    co_return out;
  }(std::move(stream)));
  // The handed-back byte comes first; "next" stays buffered after the first line.
  EXPECT_EQ(seen, (std::vector<std::string>{"{first|4", "next|0"}));
}

}  // namespace
}  // namespace corvelin::ipc
