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
// request is honoured however full the queue is. Never fails; the stream
// closes when the connection ends.
#include <cstddef>
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "server/ipc/front/call_front.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// Answers waiting to be written, at most.
inline constexpr std::size_t kPendingResponses = 100;

struct BinaryRpcService {
  SharedCore core;
  // The front a negotiated connection's requests pass, with the connection's
  // context; absent on the binary RPC socket, whose Unix callers are all
  // answered.
  std::optional<DispatchServices> front;
  ConnectionContext context;
  std::size_t frame_limit = kBinaryRpcMaxFrameBytes;
  // The server's stop flag, as JSON-RPC connections see it: once it is set
  // the connection runs no further request, writes the answers it has and
  // ends. None: the connection serves until its peer goes.
  std::shared_ptr<const ShutdownFlag> stopping;
};

// Serves the connection until the end of input (once the queued answers are
// written), a read or write error, a frame above the limit or a payload that
// does not decode; each way but the first ends with one WARN line.
Task<void> serve_binary_rpc_connection(ConnectionStream stream, BinaryRpcService service);

}  // namespace corvelin::ipc
