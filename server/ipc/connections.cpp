#include "server/ipc/connections.hpp"

#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/protocol_negotiation.hpp"
#include "server/ipc/protocol_selection.hpp"
#include "server/ipc/secure_session.hpp"

namespace corvelin::ipc {

namespace {

// Everything one connection is served with, held by its task until it ends;
// each part is handed on, not copied, to the loop that serves it.
struct Connection {
  ConnectionStream stream;
  ConnectionContext context;
  std::shared_ptr<const Services> services;
  JsonRpcHandlers jsonrpc;
  std::string label;
};

Task<void> serve_jsonrpc(Connection& connection) {
  co_await serve_jsonrpc_connection(std::move(connection.stream), std::move(connection.context),
                                    std::move(connection.services), std::move(connection.jsonrpc));
}

// The handshake, then JSON-RPC on the same stream as the session's.
Task<void> serve_secure_session(Connection& connection, HandshakeStart start) {
  auto authenticated = co_await open_secure_session(connection.stream, std::move(connection.context),
                                                    *connection.services, connection.label, start);
  if (!authenticated) co_return;
  connection.context = std::move(*authenticated);
  co_await serve_jsonrpc(connection);
}

// The negotiation line, then the protocol it chose on the same stream.
Task<void> serve_negotiated(Connection& connection) {
  const auto chosen = co_await negotiate_protocol_line(connection.stream);
  if (!chosen) co_return;
  if (*chosen != ProtocolKind::BinaryRpc) {
    co_await serve_jsonrpc(connection);
    co_return;
  }
  LOG_INFO(kTransportTarget, "G65 → {} on {}", BINARY_PROTOCOL_NAME, connection.label);
  // The client was told the binary protocol and may already send its
  // frames, which JSON-RPC would misread: without a core to answer them
  // the connection ends here.
  if (!connection.services->core) co_return;
  // Each request passes the front, as the JSON-RPC method of the same
  // meaning would; and the frame limit is the binary RPC socket's: a peer
  // that may announce 4 GiB could make the connection hold that much.
  co_await serve_binary_rpc_connection(std::move(connection.stream), std::move(connection.services),
                                       std::move(connection.context), kBinaryRpcMaxFrameBytes);
}

}  // namespace

ConnectionContext connection_context(const Peer& peer) {
  ConnectionContext context;
  context.origin = peer.origin;
  context.source = peer.source;
  context.mode = auth_mode_from_env();
  return context;
}

Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const Services> services,
                             JsonRpcHandlers jsonrpc) {
  Connection connection{std::move(stream), connection_context(peer), std::move(services), std::move(jsonrpc),
                        std::move(peer.label)};
  const bool handshakes = connection.services->zarn_provider != nullptr;
  switch (co_await select_protocol(connection.stream, connection.label)) {
    case SelectedProtocol::Probe:
      co_await answer_probe(connection.stream, connection.label);
      co_return;
    case SelectedProtocol::Negotiation:
      co_await serve_negotiated(connection);
      co_return;
    case SelectedProtocol::SecureSession:
      // Without a provider the signalled handshake is plain JSON-RPC.
      if (handshakes) {
        co_await serve_secure_session(connection, HandshakeStart::Signalled);
      } else {
        co_await serve_jsonrpc(connection);
      }
      co_return;
    case SelectedProtocol::JsonRpc:
    case SelectedProtocol::UnsignalledJsonRpc:
      co_await serve_jsonrpc(connection);
      co_return;
    case SelectedProtocol::UnsignalledHandshake:
      // Without a provider nothing here speaks it.
      if (handshakes) co_await serve_secure_session(connection, HandshakeStart::Unsignalled);
      co_return;
    case SelectedProtocol::None:
      co_return;
  }
}

}  // namespace corvelin::ipc
