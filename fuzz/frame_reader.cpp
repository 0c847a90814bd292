// Length-prefixed frames over a socket pair through the read-ahead reader
// (FrameBuffer, which also hands out the frames already whole). The first
// input byte picks the limit (small ones reach the too-large refusal with
// short inputs); the second how many leading bytes the server reads and
// hands back before reading frames, whether it stops after the first frame
// (as the handshake stops before the requests that follow it) and the
// buffer's first size (small ones make it grow); the rest is the
// connection's input. What must hold: the reader returns exactly the frames
// a plain walk of the bytes finds, in order, and stops with the error that
// walk predicts (with the announced length), its texts as each protocol
// gives them; each frame echoed with write_frame comes back as the bytes it
// was read from; and once the reader stops, the bytes it hands back to the
// stream, followed by what the stream still holds, are exactly the input
// after the frames handed out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "log_sink.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "socket_run.hpp"

namespace {

using namespace corvelin;
using ipc::FrameError;

// The format as plainly as it can be said, apart from the reader's code.
struct Walk {
  std::vector<std::string> frames;
  std::optional<FrameError> end;  // none: stopped after `stop` frames
  std::size_t consumed = 0;       // bytes of the frames
};

Walk walk(std::string_view bytes, std::size_t limit, std::size_t stop) {
  Walk out;
  for (;;) {
    if (out.frames.size() == stop) return out;
    if (bytes.empty()) {
      out.end = FrameError(FrameError::Kind::End);
      return out;
    }
    if (bytes.size() < 4) {
      out.end = FrameError(FrameError::Kind::TruncatedHeader);
      return out;
    }
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (length > limit) {
      out.end = FrameError(FrameError::Kind::TooLarge, length);
      return out;
    }
    if (bytes.size() - 4 < length) {
      out.end = FrameError(FrameError::Kind::TruncatedPayload, length);
      return out;
    }
    out.frames.emplace_back(bytes.substr(4, length));
    out.consumed += 4 + length;
    bytes.remove_prefix(4 + length);
  }
}

constexpr std::size_t kAll = static_cast<std::size_t>(-1);

std::size_t g_limit = 0;
std::size_t g_read_ahead = 0;
std::size_t g_stop = kAll;
std::size_t g_initial = 0;
std::vector<std::string> g_frames;
std::optional<FrameError> g_end;
std::string g_rest;  // handed back, then what the stream still held

Task<void> serve(ipc::ConnectionStream stream) {
  if (g_read_ahead > 0) {
    std::string ahead(g_read_ahead, '\0');
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(ahead), use_tuple);
    stream.hand_back(std::string_view(ahead).substr(0, n));
  }
  {
    ipc::FrameBuffer frames(stream, g_limit, g_initial);
    // Frames while there are any and the reader has not had its fill: whole
    // ones already here first, then a wait for the next.
    while (g_frames.size() < g_stop) {
      auto ready = frames.next_ready();
      if (!ready) ready = co_await frames.next();
      auto& frame = *ready;
      if (!frame) {
        g_end = frame.error();
        break;
      }
      g_frames.emplace_back(*frame);
      auto written = co_await ipc::write_frame(stream, *frame);
      FUZZ_CHECK(written.has_value());
    }
    g_rest = frames.take_unread();
    // Stopped at the input's end: nothing is left in the stream.
    if (g_end && g_end->kind != FrameError::Kind::TooLarge) co_return;
    stream.hand_back(g_rest);
    g_rest.clear();
  }
  if (g_end) co_return;  // refused: what follows is never read
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    g_rest.append(buffer, n);
    if (ec) break;
  }
}

void check_texts(const FrameError& error) {
  const std::string zarn = ipc::frame_io_error(error, ipc::kZarnFrameTexts).display();
  const std::string binary = ipc::frame_io_error(error, ipc::kBinaryRpcFrameTexts).display();
  switch (error.kind) {
    case FrameError::Kind::TooLarge:
      FUZZ_CHECK(zarn.find(fmt::format("ZARN frame too large: {}", error.announced)) != std::string::npos);
      FUZZ_CHECK(binary.find("frame size too big") != std::string::npos);
      break;
    case FrameError::Kind::TruncatedPayload:
      FUZZ_CHECK(zarn.find("early eof") != std::string::npos && binary.find("early eof") != std::string::npos);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::format_and_drop_logs();
  if (size < 2) return 0;
  g_limit = data[0] == 0xff ? ipc::kZarnMaxFrameBytes : std::size_t{data[0]} * 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  g_read_ahead = std::min<std::size_t>(data[1] % 16, input.size());
  g_stop = (data[1] & 0x10) != 0 ? 1 : kAll;
  g_initial = 1 + static_cast<std::size_t>(data[1] >> 5) * 8;
  g_frames.clear();
  g_end.reset();
  g_rest.clear();

  const std::string received = fuzz::run_connection(input, serve);
  const Walk expected = walk(input, g_limit, g_stop);
  FUZZ_CHECK(g_frames == expected.frames);
  FUZZ_CHECK(g_end == expected.end);
  FUZZ_CHECK(received == input.substr(0, expected.consumed));
  if (!g_end || g_end->kind != FrameError::Kind::TooLarge) FUZZ_CHECK(g_rest == input.substr(expected.consumed));
  if (g_end) check_texts(*g_end);
  return 0;
}
