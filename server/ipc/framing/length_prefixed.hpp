#pragma once
// Length-prefixed frames: the frame header (the payload's length), then the
// payload, with nothing between frames. Read through a FrameBuffer
// (frame_buffer.hpp), written with write_frame; why a frame could not be
// read, and the shape of the texts a protocol gives that. Each protocol
// keeps its own limit and texts beside its other rules.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "common/line_reader.hpp"
#include "server/ipc/framing/frame_header.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// How much the payload buffer grows at a time while its bytes arrive.
inline constexpr std::size_t kFrameGrowthStep = 64 * 1024;

// Why a frame could not be read.
struct FrameError {
  enum class Kind {
    End,               // the input ended before the first byte of a frame
    TruncatedHeader,   // the input ended inside the length
    TooLarge,          // the length is above the limit; no payload byte was read
    TruncatedPayload,  // the input ended inside the payload
    Io,                // the stream failed with `io`
  };
  FrameError(Kind what = Kind::End, std::uint32_t length = 0, std::error_code failure = {})
      : kind(what), announced(length), io(failure) {}

  Kind kind;
  std::uint32_t announced;  // the length read (TooLarge, TruncatedPayload)
  std::error_code io;       // Io

  bool operator==(const FrameError&) const = default;
};

// The texts a protocol gives its frame errors; `too_large` may hold "{}"
// for the announced length.
struct FrameTexts {
  std::string_view too_large;
  std::string_view truncated_header;
  std::string_view truncated_payload;
};

// A frame that would take the memory of messages in flight past the
// process's budget: an Io error, std::errc::no_buffer_space.
FrameError over_budget();

// The error as an I/O error in a protocol's texts: InvalidData for a length
// above the limit, UnexpectedEof for an input that ended (End included), the
// stream's own error otherwise.
IoError frame_io_error(const FrameError& error, const FrameTexts& texts);

// Writes one frame: the length, then the payload, each in full, under the
// stream's stall deadline for writes. A payload whose length does not fit
// 32 bits is refused ("frame too large for u32") and nothing is written.
Task<std::expected<void, IoError>> write_frame(ConnectionStream& stream, std::string_view payload);

}  // namespace corvelin::ipc
