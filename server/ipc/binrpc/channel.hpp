#pragma once
// One binary RPC connection: frames read and decoded one after another, each
// request run to its answer before the next frame is read, answers written
// in the order of the requests and tagged with their ids. A request is
// tracked from when it is read until its answer is written: a cancel ends
// the tracking, a second request under a tracked id is ignored, and one whose
// deadline passes gets no answer. Only the answer of the request still
// tracked goes out, so an id used again after a cancel gets the new
// request's answer alone. Frames that have already arrived are handled
// before the queued answers are written, so a cancel sent right behind its
// request is honoured however full the queue is. The one request not looked
// behind again is one answered at once that was all the connection held
// when it was read: only what arrived in the moment since can be behind it.
// Never fails; the stream closes when the connection ends.
#include <cstddef>
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// Answers waiting to be written, at most.
inline constexpr std::size_t kPendingResponses = 100;

// Serves the connection until the end of input (once the queued answers are
// written), a read or write error, a frame above `frame_limit` or a payload
// that does not decode; each way but the first ends with one WARN line. Once
// the server's stop has begun (services.stopping) the connection runs no
// further request, writes the answers it has and ends. With a
// `front_context`, as on a connection that chose the binary protocol by
// negotiation, every request first passes the call front with that context;
// without, as on the binary RPC socket, whose Unix callers are all answered,
// none does.
Task<void> serve_binary_rpc_connection(ConnectionStream stream, std::shared_ptr<const Services> services,
                                       std::optional<ConnectionContext> front_context,
                                       std::size_t frame_limit = kBinaryRpcMaxFrameBytes);

}  // namespace corvelin::ipc
