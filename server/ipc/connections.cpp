#include "server/ipc/connections.hpp"

#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/protocol_negotiation.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/zarn/frame_limits.hpp"
#include "server/ipc/zarn/handshake.hpp"

namespace corvelin::ipc {

namespace {

constexpr std::uint8_t kQuenwire = 0xEC;
constexpr std::uint8_t kQuenwireMito = 0xED;
constexpr std::uint8_t kQuenwireNuclear = 0xEE;
constexpr std::uint8_t kNegotiationByte = 'P';
constexpr std::uint8_t kJsonObjectByte = '{';

// The method name a quarantined source's refused handshake is audited under.
constexpr std::string_view kHandshakeCallName = "zarn.handshake";

// The handshake's read-ahead buffer to start with: its messages are a few
// hundred bytes of JSON.
constexpr std::size_t kHandshakeFrameRoom = 1024;

enum class Outcome { Probe, JsonRpc, SecureSession, Negotiation, Unsignalled, Refused };

// One byte, or the DEBUG line and nothing when it cannot be read.
Task<std::optional<std::uint8_t>> read_signal_byte(ConnectionStream& stream, const std::string& label) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), use_tuple);
  if (!ec) co_return byte;
  const IoError error = ec == asio::error::eof ? IoError::custom(IoError::Kind::UnexpectedEof, "early eof")
                                               : IoError::from_error_code(ec);
  LOG_DEBUG(kTransportTarget, "{}: failed to read signal: {}", label, error.display());
  co_return std::nullopt;
}

Outcome outcome_of_type(std::uint8_t type) {
  switch (type) {
    case 0x00:
      return Outcome::Probe;
    case 0x01:
      return Outcome::JsonRpc;
    case 0x02:
    case 0x03:
      return Outcome::SecureSession;
    default:
      LOG_WARN_LIMITED(kTransportTarget, "Unknown Quenwire protocol type 0x{:02x}", type);
      return Outcome::Refused;
  }
}

// The outcome of a first byte other than 0xEC (which needs the type byte).
Outcome outcome_of_first(std::uint8_t first) {
  if (first == kQuenwireMito || first == kQuenwireNuclear) {
    LOG_WARN_LIMITED(kTransportTarget, "Quenwire tier {} not yet implemented — rejecting",
                     first == kQuenwireMito ? "mito (0xED)" : "nuclear (0xEE)");
    return Outcome::Refused;
  }
  if (first == kNegotiationByte) {
    LOG_DEBUG(kTransportTarget, "G65 protocol negotiation candidate (first byte 'P')");
    return Outcome::Negotiation;
  }
  LOG_WARN_LIMITED(kTransportTarget, "DEPRECATED: unsignalled connection (first byte 0x{:02x})", first);
  return Outcome::Unsignalled;
}

Task<void> answer_probe(ConnectionStream& stream, const std::string& label) {
  LOG_DEBUG(kTransportTarget, "Quenwire probe from {}", label);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kProbeReply), use_tuple);
  if (ec) LOG_DEBUG(kTransportTarget, "Probe response write failed: {}", IoError::from_error_code(ec).display());
}

// The JSON-RPC loop with the connection's own copy of the handlers, made
// before the co_await rather than inside it.
Task<void> serve_jsonrpc(ConnectionStream stream, ConnectionContext context, const ConnectionServices& services) {
  JsonRpcHandlers handlers = services.jsonrpc;
  co_await serve_jsonrpc_connection(std::move(stream), std::move(context), std::move(handlers));
}

// The handshake's frames come through a read-ahead buffer of its own; a
// client may send its first request in the same write as its last handshake
// frame, and those bytes go back to the stream for the JSON-RPC loop.
zarn::ReadFramePayload frame_reader(FrameBuffer& frames) {
  return [&frames]() -> Task<std::expected<zarn::Payload, IoError>> {
    auto read = co_await frames.next();
    if (!read) co_return std::unexpected(frame_io_error(read.error(), kZarnFrameTexts));
    zarn::Payload payload(read->begin(), read->end());
    // The handshake holds its copy only: a large frame's room goes now.
    frames.release_room();
    co_return payload;
  };
}

zarn::WriteFramePayload frame_writer(ConnectionStream& stream) {
  return [&stream](zarn::Payload payload) -> Task<std::expected<void, IoError>> {
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    co_return co_await write_frame(stream, bytes);
  };
}

// The handshake, abandoned wherever it stands once the deadline passes.
Task<std::expected<zarn::HandshakeOutcome, TransportError>> handshake_within_deadline(
    ConnectionStream& stream, const ConnectionServices& services) {
  const std::uint64_t secs = handshake_deadline_secs();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(saturating_cast<asio::steady_timer::duration>(saturating_seconds(secs)));
  if (!services.provider_call) co_return std::unexpected(TransportError::provider("no way to reach the provider"));
  zarn::ProviderCall provider = services.provider_call;
  FrameBuffer frames(stream, kZarnMaxFrameBytes, kHandshakeFrameRoom);
  auto raced = co_await (zarn::server_handshake(frame_reader(frames), frame_writer(stream), std::move(provider)) ||
                         deadline.async_wait(use_tuple));
  if (raced.index() == 1) co_return std::unexpected(TransportError::handshake(fmt::format("timed out after {}s", secs)));
  stream.hand_back(frames.take_unread());
  co_return std::get<0>(std::move(raced));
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
  if (!core) co_return;
  auto reader = co_await core->read();
  reader->detector().append_observed_path(layer_path(origin));
}

// `signalled`: the client asked for the handshake with 0xEC 0x02/0x03 rather
// than starting it unannounced; only then is its layer path recorded.
Task<void> run_secure_session(ConnectionStream stream, ConnectionContext context, const ConnectionServices& services,
                              const std::string& label, bool signalled) {
  // A quarantined source would be refused at its first request anyway; it
  // gets no session, and the provider is not asked to make one.
  if (context.source && services.core && co_await is_quarantined(services.core, *context.source)) {
    co_await refuse_quarantined(services.core, kHandshakeCallName, *context.source);
    co_return;
  }
  auto session = co_await handshake_within_deadline(stream, services);
  if (!session) {
    LOG_WARN_LIMITED(kTransportTarget, "ZARN handshake failed {}: {}", label,
                     log::peer_text(session.error().display()));
    co_return;
  }
  std::string& id = session->session_id;
  LOG_DEBUG(kTransportTarget, "ZARN authenticated {}: session={}", label, log::peer_text(id));
  context.token = std::string(kSessionTokenPrefix) + id;
  context.session_id = id;
  if (services.sessions) {
    context.session_registration = co_await zarn::register_session(*services.sessions, id, session->handshake_key);
  }
  if (session->handshake_key) crypto::wipe(*session->handshake_key);
  if (signalled) co_await record_layer_path(services.core, context.origin);
  co_await serve_jsonrpc(std::move(stream), std::move(context), services);
}

}  // namespace

std::uint64_t handshake_deadline_secs() { return env::unsigned_or<std::uint64_t>("CORVELIN_HANDSHAKE_DEADLINE", 30); }

ConnectionContext connection_context(const Peer& peer) {
  ConnectionContext context;
  context.origin = peer.origin;
  context.source = peer.source;
  return context;
}

Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const ConnectionServices> services) {
  const std::string& peer_label = peer.label;
  const auto first = co_await read_signal_byte(stream, peer_label);
  if (!first) co_return;
  Outcome outcome = Outcome::Refused;
  if (*first == kQuenwire) {
    const auto type = co_await read_signal_byte(stream, peer_label);
    if (!type) co_return;
    outcome = outcome_of_type(*type);
  } else {
    outcome = outcome_of_first(*first);
  }
  ConnectionContext context = connection_context(peer);

  switch (outcome) {
    case Outcome::Probe:
      co_await answer_probe(stream, peer_label);
      co_return;
    case Outcome::Negotiation:
      co_await negotiate_protocol(std::move(stream), std::move(context), services, peer_label);
      co_return;
    case Outcome::SecureSession:
      if (services->zarn_provider) {
        co_await run_secure_session(std::move(stream), std::move(context), *services, peer_label, true);
        co_return;
      }
      [[fallthrough]];  // without a provider the signalled handshake is plain JSON-RPC
    case Outcome::JsonRpc:
      co_await serve_jsonrpc(std::move(stream), std::move(context), *services);
      co_return;
    case Outcome::Unsignalled: {
      // The byte belongs to what follows: the "{" to the first request, any
      // other to the length of the first handshake frame.
      const char byte = static_cast<char>(*first);
      stream.hand_back(std::string_view(&byte, 1));
      if (*first == kJsonObjectByte) {
        co_await serve_jsonrpc(std::move(stream), std::move(context), *services);
      } else if (services->zarn_provider) {
        co_await run_secure_session(std::move(stream), std::move(context), *services, peer_label, false);
      }
      co_return;
    }
    case Outcome::Refused:
      co_return;
  }
}

Task<void> negotiate_protocol(ConnectionStream stream, ConnectionContext context,
                              std::shared_ptr<const ConnectionServices> services, std::string peer_label) {
  const auto chosen = co_await negotiate_protocol_line(stream);
  if (!chosen) co_return;
  if (*chosen == ProtocolKind::BinaryRpc) {
    LOG_INFO(kTransportTarget, "G65 → {} on {}", BINARY_PROTOCOL_NAME, peer_label);
    // The client was told the binary protocol and may already send its
    // frames, which JSON-RPC would misread: without a core to answer them
    // the connection ends here.
    if (!services->dispatch.core) co_return;
    BinaryRpcService binary;
    binary.core = services->dispatch.core;
    binary.front = services->dispatch;
    binary.context = std::move(context);
    binary.context.mode = auth_mode_from_env();
    // The same frame limit as the binary RPC socket's: a peer that may
    // announce 4 GiB could make the connection hold that much.
    binary.frame_limit = kBinaryRpcMaxFrameBytes;
    binary.stopping = services->jsonrpc.stopping;
    co_await serve_binary_rpc_connection(std::move(stream), std::move(binary));
    co_return;
  }
  co_await serve_jsonrpc(std::move(stream), std::move(context), *services);
}

}  // namespace corvelin::ipc
