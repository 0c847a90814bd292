#include "server/ipc/secure_session.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "common/duration.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/log_text.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/framing/length_prefixed.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/zarn/handshake.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

namespace {

// The method name a quarantined source's refused handshake is audited under.
constexpr std::string_view kHandshakeCallName = "zarn.handshake";

// The handshake's read-ahead buffer to start with: its messages are a few
// hundred bytes of JSON.
constexpr std::size_t kHandshakeFrameRoom = 1024;

// The handshake's frames come through a read-ahead buffer of its own; a
// client may send its first request in the same write as its last handshake
// frame, and those bytes go back to the stream for the JSON-RPC loop. Each
// frame's copy is charged before it is made, and its charge goes with it.
zarn::ReadFramePayload frame_reader(FrameBuffer& frames, MessageGuard* share) {
  return [&frames, share]() -> Task<std::expected<Charged<zarn::Payload>, IoError>> {
    auto read = co_await frames.next();
    if (!read) co_return std::unexpected(frame_io_error(read.error(), kZarnFrameTexts));
    auto payload = Charged<zarn::Payload>::copy_of(*read, share);
    if (!payload) co_return std::unexpected(IoError::from_error_code(std::make_error_code(std::errc::no_buffer_space)));
    // The handshake holds its copy only: a large frame's room goes now.
    frames.release_room();
    co_return std::move(*payload);
  };
}

zarn::WriteFramePayload frame_writer(ConnectionStream& stream) {
  return [&stream](zarn::Payload payload) -> Task<std::expected<void, IoError>> {
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    co_return co_await write_frame(stream, bytes);
  };
}

// The handshake, abandoned wherever it stands once the deadline passes. A
// deadline of 0 has passed before the handshake starts: every handshake that
// has to wait for its peer or its provider times out.
Task<std::expected<zarn::HandshakeOutcome, TransportError>> handshake_within_deadline(
    ConnectionStream& stream, const Services& services, zarn::RegisterSession register_session) {
  const std::uint64_t secs = services.settings.handshake_deadline_secs;
  if (!services.provider_call) co_return std::unexpected(TransportError::provider("no way to reach the provider"));
  zarn::ProviderCall provider = services.provider_call;
  // What the handshake holds counts against the connection's share: each
  // frame's copy, each message's parse and the texts kept of it.
  FrameBuffer frames(stream, kZarnMaxFrameBytes, kHandshakeFrameRoom);
  auto handshake = zarn::server_handshake(frame_reader(frames, stream.message_guard()), frame_writer(stream),
                                          std::move(provider), stream.message_guard(), std::move(register_session));
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(saturating_cast<asio::steady_timer::duration>(saturating_seconds(secs)));
  auto raced = co_await (std::move(handshake) || deadline.async_wait(use_tuple));
  if (raced.index() == 1) co_return std::unexpected(TransportError::handshake(fmt::format("timed out after {}s", secs)));
  auto outcome = std::get<0>(std::move(raced));
  // The bytes read past the handshake count as they did in the frames.
  if (!stream.hand_back(frames.take_unread())) {
    co_return std::unexpected(TransportError::handshake("what followed it would pass the message budget"));
  }
  co_return outcome;
}

// How the connection reached the service, for the detector's topology check.
std::vector<std::uint8_t> layer_path(ConnectionOrigin origin) {
  switch (origin) {
    case ConnectionOrigin::Unix:
      return {0};
    case ConnectionOrigin::Loopback:
      return {1};
    case ConnectionOrigin::Remote:
      break;
  }
  return {2, 3};
}

Task<void> record_layer_path(const SharedCore& core, ConnectionOrigin origin) {
  if (!core) co_return;  // services without a core record nothing (Services::core)
  auto reader = co_await core->read();
  reader->detector().append_observed_path(layer_path(origin));
}

}  // namespace

Task<std::optional<ConnectionContext>> open_secure_session(ConnectionStream& stream, ConnectionContext context,
                                                           const Services& services, const std::string& label,
                                                           HandshakeStart start) {
  // A quarantined source would be refused at its first request anyway; it
  // gets no session, and the provider is not asked to make one. Services
  // without a core check nothing (Services::core).
  if (context.source && services.core && co_await is_quarantined(services.core, *context.source)) {
    co_await refuse_quarantined(services.core, kHandshakeCallName, *context.source);
    co_return std::nullopt;
  }
  // Registered before the client reads "complete", so that a client may use
  // the session the moment it has (on another connection too); undone if the
  // handshake fails or times out after that.
  std::optional<std::uint64_t> registration;
  std::string registered_id;
  zarn::RegisterSession register_first;
  if (services.sessions) {
    register_first = [&registration, &registered_id, &services](
                         const std::string& id, const std::optional<zarn::HandshakeKey>& key) -> Task<void> {
      registered_id = id;
      registration = co_await zarn::register_session(*services.sessions, id, key);
    };
  }
  auto session = co_await handshake_within_deadline(stream, services, std::move(register_first));
  if (!session) {
    LOG_WARN_LIMITED(kTransportTarget, "ZARN handshake failed {}: {}", label,
                     log::peer_text(session.error().display()));
    if (registration) co_await zarn::evict_connection_session(*services.sessions, std::move(registered_id), *registration);
    co_return std::nullopt;
  }
  std::string& id = session->session_id;
  LOG_DEBUG(kTransportTarget, "ZARN authenticated {}: session={}", label, log::peer_text(id));
  context.token = std::string(kSessionTokenPrefix) + id;
  context.session_id = id;
  if (registration) context.session_registration = *registration;
  if (session->handshake_key) crypto::wipe(*session->handshake_key);
  if (start == HandshakeStart::Signalled) co_await record_layer_path(services.core, context.origin);
  co_return context;
}

}  // namespace corvelin::ipc
