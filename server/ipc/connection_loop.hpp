#pragma once
// The JSON-RPC loop of one connection: requests read through the
// connection's framing (newline framing: lines cut at each line feed, read
// through an 8 KiB buffer), answered strictly one after another inside the
// connection's own task, each reply written back through the same framing. A
// line longer than 8 MiB closes its connection and nothing else. A standalone
// zarn.negotiate that agrees session keys switches the connection, once and
// for good, to sealed frames; the handlers and replies stay the same.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/call_front.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/reply_sink.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/zarn/keys.hpp"

namespace corvelin::ipc {

// The longest JSON-RPC request line, line end not counted.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// What a plain-framed line offered as a standalone zarn.negotiate came to.
struct NegotiateStep {
  enum class Kind {
    NotNegotiation,  // the line is some other request, for `single` or `batch`
    Answered,        // the reply is in the sink; `keys` when keys were agreed
    Failed,          // no reply can be given (the random source failed)
  };
  Kind kind = Kind::NotNegotiation;
  std::optional<zarn::SessionKeys> keys;
};

// How the lines of a connection are answered: a line that begins with "["
// goes to `batch`, any other to `single`. The handler appends the reply text,
// without a line end, to the sink (nothing for notifications); false means
// the connection must close. The line stays valid until the returned task
// has finished.
struct JsonRpcHandlers {
  using Handler = std::function<Task<bool>(std::string_view line, const ConnectionContext& context, ReplySink& sink)>;
  using Negotiate =
      std::function<Task<NegotiateStep>(std::string_view line, const ConnectionContext& context, ReplySink& sink)>;
  Handler single;
  Handler batch;
  // Offered every plain-framed line first. Absent: no line is a negotiation.
  Negotiate negotiate;
  // Told the reason a request frame failed its integrity check. Absent: nothing.
  std::function<Task<void>(std::string reason)> request_rejected;
  // Called once the connection has ended, with its session id and that
  // session's registration number. Absent: nothing.
  std::function<Task<void>(std::optional<std::string> session_id, std::uint64_t registration)> connection_ended;
  // Once set, the connection takes no further line. Absent: never set.
  std::shared_ptr<const ShutdownFlag> stopping;
};

// The request handlers of the dispatcher, working with `services`; a batch
// stops between two elements once `stopping` is set. A standalone
// zarn.negotiate is answered and audited, a rejected frame audited, and the
// connection's session evicted from `services.sessions` when it ends.
JsonRpcHandlers dispatching_handlers(DispatchServices services, std::shared_ptr<const ShutdownFlag> stopping);

// Serves the connection until the end of input, a read error, a line that is
// not UTF-8 or too long, a reply that cannot be written, or the server's
// stop (checked before each line); then closes it. Replies are written as
// they are produced, so a batch's reply is never held whole (in sealed mode a
// reply is one frame, built whole up to the frame limit). The auth mode is
// read once, at the start, into the context. Never fails; on every way out
// `connection_ended` is told the context's session id and registration.
// Bytes handed back to the stream are read first.
Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context, JsonRpcHandlers handlers);

}  // namespace corvelin::ipc
