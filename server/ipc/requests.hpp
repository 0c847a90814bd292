#pragma once
// Turns one line of JSON-RPC text into at most one reply, written into the
// connection's reply sink: a single request or a batch, malformed input
// answered with error replies, well-formed requests handed to the dispatcher
// one after another, and no reply for notifications. zarn.negotiate never
// reaches the dispatcher: the secure session layer answers it. Keeps nothing
// from one line to the next.
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/call_front.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/connection_loop.hpp"
#include "server/ipc/reply_sink.hpp"

namespace corvelin::ipc {

// A line that is not a JSON array: its reply appended to `sink`, nothing for
// a notification. A zarn.negotiate is answered (even without an id) for the
// connection's own session, with no audit entry and without using the keys
// it may agree. False only when no reply can be given: the random source
// failed during a negotiation and the connection must close.
Task<bool> handle_single_request(std::string_view line, const DispatchServices& services,
                                 const ConnectionContext& ctx, ReplySink& sink);

// A plain-framed line offered as a standalone negotiation: a request whose
// method is zarn.negotiate (in the object or the array form) is answered into
// `sink` even without an id, and audited (ZarnNegotiate), with the keys when
// it agreed any; any other line is NotNegotiation and left to the handlers.
Task<NegotiateStep> handle_standalone_negotiate(std::string_view line, const DispatchServices& services,
                                                const ConnectionContext& ctx, ReplySink& sink);

// A line that starts with "[": one JSON array of the element replies, handed
// to `sink` element by element; a single error object when the batch is
// unreadable or empty; nothing when every element was a notification. Once
// `stopping` is set no further element is taken: what was answered is handed
// on unfinished (sink.abandon) and the result is false, the connection must
// close. False too when the sink refuses the reply.
Task<bool> handle_batch(std::string_view line, const DispatchServices& services, const ConnectionContext& ctx,
                        ReplySink& sink, const ShutdownFlag& stopping);

}  // namespace corvelin::ipc
