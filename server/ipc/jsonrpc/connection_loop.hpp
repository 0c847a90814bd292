#pragma once
// The JSON-RPC loop of one connection: requests read through the
// connection's framing (newline framing: lines cut at each line feed, read
// through an 8 KiB buffer), answered strictly one after another inside the
// connection's own task, each reply written back through the same framing. A
// line longer than 8 MiB closes its connection and nothing else. A line
// whose handler returns an upgrade (the keys a negotiation agreed) switches
// the connection, once and for good, to sealed frames; the handlers and
// replies stay the same.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/line_outcome.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// The longest JSON-RPC request line, line end not counted.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// How the lines of a connection are answered: a line that begins with "["
// goes to `batch`, any other to `single`, each told the server's services
// and the framing it came on. The handler appends the reply text, without a
// line end, to the sink (nothing for notifications) and says whether the
// connection goes on and whether it upgrades. The line stays valid until the
// returned task has finished. The handlers hold no services of their own:
// the loop hands them the ones it serves with.
struct JsonRpcHandlers {
  using Handler = std::function<Task<LineOutcome>(std::string_view line, const Services& services,
                                                  const ConnectionContext& context, ReplySink& sink,
                                                  ConnectionFraming framing)>;
  Handler single;
  Handler batch;
  // Told the reason a request frame failed its integrity check. Absent: nothing.
  std::function<Task<void>(const Services& services, std::string reason)> request_rejected;
  // Called once the connection has ended, with its session id and that
  // session's registration number. Absent: nothing.
  std::function<Task<void>(const Services& services, std::optional<std::string> session_id,
                           std::uint64_t registration)>
      connection_ended;
};

// The request handlers of the dispatcher; a batch stops between two elements
// once the server's stop has begun. A rejected frame is audited, and the
// connection's session evicted from the services' registry when it ends.
JsonRpcHandlers dispatching_handlers();

// Serves the connection until the end of input, a read error, a line that is
// not UTF-8 or too long, a reply that cannot be written, or the server's
// stop (services.stopping, checked before each line); then closes it.
// Replies are written as they are produced, so a batch's reply is never held
// whole (in sealed mode a reply is one frame, built whole up to the frame
// limit). Every line is answered with the context as the connection made it
// (its auth mode included). Never fails; on every way out `connection_ended`
// is told the context's session id and registration. Bytes handed back to the
// stream are read first.
Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context,
                                    std::shared_ptr<const Services> services, JsonRpcHandlers handlers);

}  // namespace corvelin::ipc
