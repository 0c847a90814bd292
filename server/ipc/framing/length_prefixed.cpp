/*
 * Turns frame read errors into I/O errors worded in each protocol's own texts, builds the error
 * for a frame past the message budget, and writes one length-prefixed frame. A frame is its header
 * followed by its payload.
 */
#include "server/ipc/framing/length_prefixed.hpp"

#include <limits>

#include <fmt/format.h>

namespace corvelin::ipc {

IoError frame_io_error(const FrameError& error, const FrameTexts& texts) {
  switch (error.kind) {
    case FrameError::Kind::TooLarge:
      // fmt::runtime is needed because the protocol's text is not a compile-time constant. The
      // announced length fills its "{}".
      return IoError::custom(IoError::Kind::InvalidData, fmt::format(fmt::runtime(texts.too_large), error.announced));
    case FrameError::Kind::End:
    case FrameError::Kind::TruncatedHeader:
      // An input that stops before any frame shares the truncated-header text and is also reported
      // as an unexpected end.
      return IoError::custom(IoError::Kind::UnexpectedEof, std::string(texts.truncated_header));
    case FrameError::Kind::TruncatedPayload:
      return IoError::custom(IoError::Kind::UnexpectedEof, std::string(texts.truncated_payload));
    case FrameError::Kind::Io:
      break;
  }
  return IoError::from_error_code(error.io);
}

FrameError over_budget() {
  return FrameError{FrameError::Kind::Io, 0, std::make_error_code(std::errc::no_buffer_space)};
}

Task<std::expected<void, IoError>> write_frame(ConnectionStream& stream, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "frame too large for u32"));
  }
  const FrameHeader header = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
  // Header and payload go out as two buffers in one write_all, so no copy joins them.
  const std::error_code ec = co_await stream.write_all({asio::buffer(header), asio::buffer(payload)});
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return std::expected<void, IoError>{};
}

}  // namespace corvelin::ipc
