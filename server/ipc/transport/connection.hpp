#pragma once
// What every accepted connection goes through before its protocol starts:
// its first byte (and, after 0xEC, the type byte) chooses the liveness probe,
// JSON-RPC, the one-line negotiation, a secure session or a refusal; its
// origin and source come from the peer record read at accept. Every failure
// stays inside the connection's own task, which owns all its state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/connection_loop.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/peer.hpp"

namespace corvelin::ipc {

// Where secure-session handshakes are relayed: the family id and the
// provider's endpoint. It exists only when a family id is configured.
struct ZarnProvider {
  std::string family_id;
  integrations::TransportEndpoint endpoint;
};

// What every connection of a listener shares; the connection tasks hold it
// until they end.
struct ConnectionServices {
  // How JSON-RPC lines are answered.
  JsonRpcHandlers jsonrpc;
  // Absent: no connection runs a handshake.
  std::shared_ptr<const ZarnProvider> zarn_provider;
};

// The liveness probe's answer, line feed included (39 bytes).
inline constexpr std::string_view kProbeReply = "{\"vantyl\":\"corvelin\",\"status\":\"alive\"}\n";

// The context of a connection as accepted: the peer's origin and source, no
// token.
ConnectionContext connection_context(const Peer& peer);

// Chooses the connection's protocol from its first bytes and runs it to its
// end; the stream closes when this returns. The accept loop's handler.
Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const ConnectionServices> services);

// A connection whose first byte was "P": the negotiation line, then the
// chosen protocol on the same stream.
Task<void> negotiate_protocol(ConnectionStream stream, ConnectionContext context,
                              std::shared_ptr<const ConnectionServices> services, std::string peer_label);

}  // namespace corvelin::ipc
