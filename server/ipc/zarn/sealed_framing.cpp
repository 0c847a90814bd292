#include "server/ipc/zarn/sealed_framing.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/log_limit.hpp"
#include "common/utf8.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"

namespace corvelin::ipc {

namespace {

// The read-ahead buffer's first size: a sealed request of a few hundred
// bytes fits, and a longer one grows it as its bytes arrive.
constexpr std::size_t kFirstFrameRoom = 1024;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const std::size_t SealedFraming::kMaxReplyBytes = kZarnMaxFrameBytes - zarn::MIN_SEALED_FRAME_LEN;

SealedFraming::SealedFraming(ConnectionStream& stream, const zarn::SessionKeys& keys,
                             BoundedReplySink::TooLarge too_large)
    : stream_(stream),
      opener_(keys.client_to_server()),
      sealer_(keys.server_to_client()),
      sealed_(stream.message_guard()),
      request_(stream.message_guard()),
      frames_(stream, kZarnMaxFrameBytes, kFirstFrameRoom),
      sink_(kMaxReplyBytes, [this](std::string_view reply) { return deliver(reply); }, stream.message_guard(),
            too_large) {}

Task<RequestFraming::Next> SealedFraming::next_request() {
  // The text of a large request is not kept while the connection waits for
  // the next one.
  request_.reset();
  auto read = co_await frames_.next();
  if (!read) {
    const FrameError& error = read.error();
    if (error.kind != FrameError::Kind::TooLarge && error.kind != FrameError::Kind::Io) {
      co_return Next{Status::End, std::nullopt, {}};
    }
    IoError io = frame_io_error(error, kZarnFrameTexts);
    LOG_WARN_LIMITED(kServerTarget, "ZARN encrypted frame read error: {}", io.display());
    co_return Next{Status::Failed, std::move(io), {}};
  }
  // The text is opened beside the sealed frame, and counted before it is:
  // the frame's room stays counted until it goes.
  if (!request_.reserve(read->size())) {
    co_return Next{Status::Failed, IoError::from_error_code(std::make_error_code(std::errc::no_buffer_space)), {}};
  }
  auto opened = opener_.open(bytes_of(*read), request_);
  // The frame is in `request_` now, opened: its sealed bytes need no room of
  // their own while the request is answered.
  frames_.release_room();
  if (!opened) {
    std::string reason = opened.error().display();
    LOG_WARN_LIMITED(kServerTarget, "ZARN decrypt error: {}", reason);
    co_return Next{Status::Rejected, std::nullopt, std::move(reason)};
  }
  if (auto bad = utf8::describe_error(request_)) {
    LOG_WARN_LIMITED(kServerTarget, "ZARN decrypted frame is not valid UTF-8: {}", *bad);
    co_return Next{Status::Failed, std::nullopt, {}};
  }
  co_return Next{Status::Request, std::nullopt, {}};
}

Task<bool> SealedFraming::deliver(std::string_view reply) {
  sealed_.clear();
  // The sealed copy is made beside the reply's text, counted before it grows.
  if (!sealed_.reserve(reply.size() + zarn::MIN_SEALED_FRAME_LEN)) co_return false;
  if (auto sealed = sealer_.seal(bytes_of(reply), sealed_); !sealed) {
    // A random source that fails ends this connection, never the process.
    LOG_WARN_LIMITED(kServerTarget, "ZARN encrypt error: {}", sealed.error().display());
    co_return false;
  }
  auto written = co_await write_frame(stream_, sealed_.view());
  sealed_.reset();
  co_return written.has_value();
}

}  // namespace corvelin::ipc
