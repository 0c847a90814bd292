#include "server/ipc/connections.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"
#include "server/ipc/protocol_negotiation.hpp"
#include "server/ipc/protocol_selection.hpp"
#include "server/ipc/secure_session.hpp"

namespace corvelin::ipc {

namespace {

// The negotiation line, then the protocol it chose on the same stream.
Task<std::optional<ConnectionContext>> open_negotiated(ConnectionStream& stream, ConnectionContext context,
                                                       const std::shared_ptr<const Services>& services,
                                                       const std::string& label) {
  const auto chosen = co_await negotiate_protocol_line(stream);
  if (!chosen) co_return std::nullopt;
  if (*chosen != ProtocolKind::BinaryRpc) co_return context;
  LOG_INFO(kTransportTarget, "G65 → {} on {}", BINARY_PROTOCOL_NAME, label);
  // The client was told the binary protocol and may already send its
  // frames, which JSON-RPC would misread: without a core to answer them
  // the connection ends here.
  if (!services->core) co_return std::nullopt;
  // Each request passes the front, as the JSON-RPC method of the same
  // meaning would; and the frame limit is the binary RPC socket's: a peer
  // that may announce 4 GiB could make the connection hold that much.
  co_await serve_binary_rpc_connection(std::move(stream), services, std::move(context), kBinaryRpcMaxFrameBytes);
  co_return std::nullopt;
}

}  // namespace

ConnectionContext connection_context(const Peer& peer, AuthMode mode) {
  ConnectionContext context;
  context.origin = peer.origin;
  context.source = peer.source;
  context.mode = mode;
  return context;
}

Task<std::optional<ConnectionContext>> open_connection(ConnectionStream& stream, Peer peer,
                                                       const std::shared_ptr<const Services>& services) {
  ConnectionContext context = connection_context(peer, services->settings.auth_mode);
  const std::string label = std::move(peer.label);
  const bool handshakes = services->zarn_provider != nullptr;
  switch (co_await select_protocol(stream, label)) {
    case SelectedProtocol::Probe:
      co_await answer_probe(stream, label);
      co_return std::nullopt;
    case SelectedProtocol::Negotiation:
      co_return co_await open_negotiated(stream, std::move(context), services, label);
    case SelectedProtocol::SecureSession:
      // Without a provider the signalled handshake is plain JSON-RPC; after
      // it, JSON-RPC goes on on the same stream as the session's.
      if (!handshakes) co_return context;
      co_return co_await open_secure_session(stream, std::move(context), *services, label, HandshakeStart::Signalled);
    case SelectedProtocol::JsonRpc:
    case SelectedProtocol::UnsignalledJsonRpc:
      co_return context;
    case SelectedProtocol::UnsignalledHandshake:
      // Without a provider nothing here speaks it.
      if (!handshakes) co_return std::nullopt;
      co_return co_await open_secure_session(stream, std::move(context), *services, label,
                                             HandshakeStart::Unsignalled);
    case SelectedProtocol::None:
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const Services> services) {
  auto context = co_await open_connection(stream, std::move(peer), services);
  if (!context || !services->core) co_return;
  co_await serve_jsonrpc_connection(std::move(stream), std::move(*context), std::move(services));
}

}  // namespace corvelin::ipc
