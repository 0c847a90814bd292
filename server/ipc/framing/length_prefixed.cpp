#include "server/ipc/framing/length_prefixed.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

namespace corvelin::ipc {

namespace {

struct Filled {
  std::size_t bytes = 0;
  std::error_code error;  // empty when the input ended first
};

// Fills `into` completely, or stops at the end of input or an error.
Task<Filled> fill(ByteSource& source, std::span<char> into) {
  Filled out;
  while (out.bytes < into.size()) {
    if (const std::size_t ready = source.read_ready(into.subspan(out.bytes)); ready > 0) {
      out.bytes += ready;
      continue;
    }
    const ReadSome got = co_await source.read_some(into.subspan(out.bytes));
    if (got.error && got.error != asio::error::eof) {
      out.error = got.error;
      co_return out;
    }
    if (got.error || got.bytes == 0) co_return out;
    out.bytes += got.bytes;
  }
  co_return out;
}

}  // namespace

IoError frame_io_error(const FrameError& error, const FrameTexts& texts) {
  switch (error.kind) {
    case FrameError::Kind::TooLarge:
      return IoError::custom(IoError::Kind::InvalidData, fmt::format(fmt::runtime(texts.too_large), error.announced));
    case FrameError::Kind::End:
    case FrameError::Kind::TruncatedHeader:
      return IoError::custom(IoError::Kind::UnexpectedEof, std::string(texts.truncated_header));
    case FrameError::Kind::TruncatedPayload:
      return IoError::custom(IoError::Kind::UnexpectedEof, std::string(texts.truncated_payload));
    case FrameError::Kind::Io:
      break;
  }
  return IoError::from_error_code(error.io);
}

namespace {

template <class Payload>
Task<std::expected<void, FrameError>> read_frame_into(ByteSource& source, std::size_t limit, Payload& payload) {
  payload.clear();
  MessageGuard* const guard = source.message_guard();
  const SettleOnExit settled(guard);
  std::array<char, kFrameHeaderBytes> header{};
  // The first byte may be long in coming (the peer is between messages);
  // once it is there the frame has started, and the rest is awaited under
  // the stall deadline.
  Filled got = co_await fill(source, std::span<char>(header).first(1));
  if (got.bytes == 1) {
    if (guard) guard->holding(0);
    const Filled rest = co_await fill(source, std::span<char>(header).subspan(1));
    got = Filled{1 + rest.bytes, rest.error};
  }
  if (got.error) co_return std::unexpected(FrameError{FrameError::Kind::Io, 0, got.error});
  if (got.bytes < header.size()) {
    co_return std::unexpected(FrameError{got.bytes == 0 ? FrameError::Kind::End : FrameError::Kind::TruncatedHeader});
  }
  std::uint32_t length = 0;
  for (const char byte : header) length = (length << 8) | static_cast<std::uint8_t>(byte);
  if (length > limit) co_return std::unexpected(FrameError{FrameError::Kind::TooLarge, length});

  // The buffer follows the bytes that have arrived, one step ahead at most:
  // the announced length alone reserves nothing.
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    const std::size_t step = std::min<std::size_t>(length - have, kFrameGrowthStep);
    if (payload.capacity() < have + step) {
      const std::size_t old = payload.capacity();
      const std::size_t room = std::min<std::size_t>(length, std::max(have + step, 2 * old));
      // Counted before the payload grows.
      if (guard && !guard->moving(old, std::max(room, 2 * old))) co_return std::unexpected(over_budget());
      payload.reserve(room);
      if (guard) guard->holding(payload.capacity());
    }
    payload.resize(have + step);
    const Filled part = co_await fill(source, std::span<char>(reinterpret_cast<char*>(payload.data()) + have, step));
    payload.resize(have + part.bytes);
    if (part.error) co_return std::unexpected(FrameError{FrameError::Kind::Io, length, part.error});
    if (part.bytes < step) co_return std::unexpected(FrameError{FrameError::Kind::TruncatedPayload, length});
  }
  co_return std::expected<void, FrameError>{};
}

}  // namespace

FrameError over_budget() {
  return FrameError{FrameError::Kind::Io, 0, std::make_error_code(std::errc::no_buffer_space)};
}

Task<std::expected<void, FrameError>> read_frame(ByteSource& source, std::size_t limit, std::string& payload) {
  return read_frame_into(source, limit, payload);
}

Task<std::expected<void, FrameError>> read_frame(ByteSource& source, std::size_t limit,
                                                 std::vector<std::uint8_t>& payload) {
  return read_frame_into(source, limit, payload);
}

Task<std::expected<void, IoError>> write_frame(ConnectionStream& stream, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(IoError::custom(IoError::Kind::InvalidData, "frame too large for u32"));
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<char, kFrameHeaderBytes> header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                                   static_cast<char>(length >> 8), static_cast<char>(length)};
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(payload)};
  auto [ec, n] = co_await asio::async_write(stream, frame, use_tuple);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return std::expected<void, IoError>{};
}

}  // namespace corvelin::ipc
