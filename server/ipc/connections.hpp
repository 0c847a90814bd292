#pragma once
// The one place that maps each protocol to what serves it: every accepted
// connection gets its context from the peer record read at accept and the
// auth mode read at start, has its protocol selected from its
// first bytes, and is served by that protocol's loop until its end. Every
// failure stays inside the connection's own task, which owns all its state.
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/peer.hpp"

namespace corvelin::ipc {

// The context of a connection as accepted: the peer's origin and source, the
// server's auth mode, no token.
ConnectionContext connection_context(const Peer& peer, AuthMode mode);

// Selects the connection's protocol and serves all of it that comes before
// JSON-RPC lines: the probe's answer, the negotiation line, the secure
// session's handshake, or the whole of a negotiated binary protocol. The
// context the connection's JSON-RPC lines are answered with; nothing when
// the connection has nothing more to read (the stream may then have been
// handed on). Without a core in the services a negotiated binary connection
// ends after the negotiation's answer.
Task<std::optional<ConnectionContext>> open_connection(ConnectionStream& stream, Peer peer,
                                                       const std::shared_ptr<const Services>& services);

// open_connection, then the JSON-RPC loop (serve_jsonrpc_connection) on the
// same stream; the stream closes when this returns. The accept loop's
// handler. Services without a core answer no JSON-RPC line: the connection
// closes where its lines would begin.
Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const Services> services);

}  // namespace corvelin::ipc
