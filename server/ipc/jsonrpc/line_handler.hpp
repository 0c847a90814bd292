#pragma once
// Turns one line of JSON-RPC text into at most one reply, written into the
// connection's reply sink: a single request or a batch, malformed input
// answered with error replies, well-formed requests handed to the dispatcher
// one after another, and no reply for notifications. A single request is
// parsed once; a batch line is checked whole first, building nothing, then
// read element by element (the array form of zarn.negotiate once more,
// whole). What a parse builds counts against the connection's share of the
// message budget (the sink's); a request past it closes the connection
// unanswered. zarn.negotiate never reaches the dispatcher: it is answered
// here (even without an id, whatever version it names) for the
// connection's own session. Keeps nothing from one line to the next.
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/line_outcome.hpp"
#include "server/ipc/framing/reply_sink.hpp"

namespace corvelin::ipc {

// A line that is not a JSON array: its reply appended to `sink`, nothing for
// a notification. A zarn.negotiate on the plain framing is audited
// (ZarnNegotiate) and hands on the keys it agreed as the connection's
// upgrade; on sealed frames it is neither, and its keys change nothing.
// go_on is false only when no reply can be given: the random source failed
// during a negotiation, or the request's values would pass the message
// budget, and the connection must close.
Task<LineOutcome> handle_single_request(std::string_view line, const Services& services,
                                        const ConnectionContext& ctx, ReplySink& sink, ConnectionFraming framing);

// A line that starts with "[": one JSON array of the element replies, handed
// to `sink` element by element; a single error object when the batch is
// unreadable or empty; nothing when every element was a notification. The
// line is checked whole before any element runs, then its elements are read
// and answered one at a time, never the whole array held at once. On the
// plain framing an array that is one request in the array form naming
// zarn.negotiate is that negotiation, answered as handle_single_request
// answers it. Once the server's stop has begun (services.stopping) no
// further element is taken: what was answered is handed on unfinished
// (sink.abandon) and go_on is false, the connection must close. False too
// when the sink refuses the reply, or an element's values would pass the
// message budget (the elements before it were answered).
Task<LineOutcome> handle_batch(std::string_view line, const Services& services, const ConnectionContext& ctx,
                               ReplySink& sink, ConnectionFraming framing);

}  // namespace corvelin::ipc
