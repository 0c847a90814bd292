#pragma once
// What every accepted connection goes through before its protocol starts:
// its first byte (and, after 0xEC, the type byte) chooses the liveness probe,
// JSON-RPC, the one-line negotiation, a secure session or a refusal; its
// origin and source come from the peer record read at accept. A secure
// session runs the handshake within its deadline, registers the session and
// gives the connection its token before JSON-RPC starts on the same stream.
// Every failure stays inside the connection's own task, which owns all its
// state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/peer.hpp"
#include "server/ipc/zarn/provider.hpp"
#include "server/ipc/zarn/session_registry.hpp"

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
  // The front a negotiated binary connection's requests pass, and the core
  // behind it; without a core no connection is served the binary protocol.
  DispatchServices dispatch;
  // Absent: no connection runs a handshake.
  std::shared_ptr<const ZarnProvider> zarn_provider;
  // How handshakes reach the provider (call_provider to its endpoint, or a
  // test's fake); set together with zarn_provider.
  zarn::ProviderCall provider_call;
  // Where completed handshakes register their sessions; null: nowhere.
  std::shared_ptr<zarn::SessionRegistry> sessions;
  // Whose threat detector learns the layer path of each signalled secure
  // session; null: nobody's.
  SharedCore core;
};

// CORVELIN_HANDSHAKE_DEADLINE in whole seconds (an unsigned decimal with an
// optional "+"), 30 for any other form; read at the start of every handshake.
std::uint64_t handshake_deadline_secs();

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
