#pragma once
// What every accepted connection goes through before its protocol starts:
// its first byte (and, after 0xEC, the type byte) chooses the liveness probe,
// JSON-RPC, the one-line negotiation, a secure session or a refusal, and its
// origin and source are fixed from the socket. Every failure stays inside the
// connection's own task, which owns all the connection's state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/connection_loop.hpp"
#include "server/ipc/transport/listener.hpp"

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

// The context of a TCP connection from its peer's address (nothing when the
// address cannot be read): Loopback without a source for 127.0.0.0/8 and
// exactly ::1; Remote with "ip:port" otherwise, or "unknown".
ConnectionContext tcp_connection_context(const std::optional<asio::ip::tcp::endpoint>& peer);

// The context of a connection as accepted: no token; a TCP peer's address
// asked of the socket afresh.
ConnectionContext connection_context(const IpcStream& stream);

// Chooses the connection's protocol from its first bytes and runs it to its
// end; the stream closes when this returns.
Task<void> handle_connection(IpcStream stream, std::string peer_label,
                             std::shared_ptr<const ConnectionServices> services);

// A connection whose first byte was "P": the negotiation line, then the
// chosen protocol on the same stream.
Task<void> negotiate_protocol(IpcStream stream, ConnectionContext context,
                              std::shared_ptr<const ConnectionServices> services, std::string peer_label);

}  // namespace corvelin::ipc
