#pragma once
// The one place that maps each protocol to what serves it: every accepted
// connection gets its context from the peer record read at accept (the auth
// mode read here, once per connection), has its protocol selected from its
// first bytes, and is served by that protocol's loop until its end. Every
// failure stays inside the connection's own task, which owns all its state.
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/peer.hpp"

namespace corvelin::ipc {

// The context of a connection as accepted: the peer's origin and source, the
// auth mode CORVELIN_AUTH_MODE sets now (so a change reaches only later
// connections), no token.
ConnectionContext connection_context(const Peer& peer);

// Selects the connection's protocol and runs it to its end; the stream
// closes when this returns. The accept loop's handler. JSON-RPC lines, on
// whichever way the connection reaches JSON-RPC, are answered by `jsonrpc`.
Task<void> handle_connection(ConnectionStream stream, Peer peer, std::shared_ptr<const Services> services,
                             JsonRpcHandlers jsonrpc);

}  // namespace corvelin::ipc
