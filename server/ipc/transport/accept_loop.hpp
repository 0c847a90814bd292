#pragma once
// The accept loop over one listener: every accepted connection gets its peer
// record, read once, and a task of its own running the handler it was given,
// on the runtime's next worker in turn; the loop knows no protocol. A peer that exhausts descriptors or memory only
// slows accepting down; only a broken listener ends the loop.
#include <chrono>
#include <expected>
#include <functional>

#include "common/asio.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/listener.hpp"
#include "server/ipc/transport/peer.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc {

// What runs a connection, from its first byte to its end, in the task the
// loop starts for it.
using ConnectionHandler = std::function<Task<void>(ConnectionStream stream, Peer peer)>;

// Announces the listener, then accepts until the listener itself fails and
// starts one task per connection running `handler`. Transient accept
// failures (descriptor or memory exhaustion, aborted connections) are logged
// at most once a second and retried after a short pause. Ends only with the
// Io error of a broken listener (or by cancellation).
Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener, ConnectionHandler handler);

// The same loop without announcing the listener, for a listener that is
// announced in its own words.
Task<std::expected<void, TransportError>> accept_connections(IpcListener listener, ConnectionHandler handler);

namespace detail {

// The pause after a transient accept failure.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

// One non-blocking accept on a listening descriptor: the new descriptor,
// non-blocking and close-on-exec, or minus the errno value. The seam through
// which tests make accepting fail.
using AcceptCall = std::function<int(int listener_fd)>;
int accept_connection(int listener_fd);

Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener, ConnectionHandler handler,
                                                          AcceptCall accept);
Task<std::expected<void, TransportError>> accept_connections(IpcListener listener, ConnectionHandler handler,
                                                             AcceptCall accept);

}  // namespace detail

}  // namespace corvelin::ipc
