#pragma once
// The JSON-RPC loop of one connection: requests read through the
// connection's framing (newline framing: lines cut at each line feed, read
// through an 8 KiB buffer), answered strictly one after another inside the
// connection's own task, each reply written back through the same framing. A
// line longer than 8 MiB closes its connection and nothing else. A line
// whose answer is an upgrade (the keys a negotiation agreed) switches the
// connection, once and for good, to sealed frames; the answers and replies
// stay the same. The server's lines are answered by the line handler
// (jsonrpc/line_handler), called directly.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/framing/request_framing.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/line_outcome.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// The longest JSON-RPC request line, line end not counted.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// Serves the connection until the end of input, a read error, a line that is
// not UTF-8 or too long, a reply that cannot be written, or the server's
// stop (services.stopping, checked before each line); then closes it. A line
// that begins with "[" is answered by handle_batch, any other by
// handle_single_request. Replies are written as they are produced, so a
// batch's reply is never held whole (in sealed mode a reply is one frame,
// built whole up to the frame limit). Every line is answered with the
// context as the connection made it (its auth mode included). A sealed frame
// that fails its integrity check is audited (ZarnDecryptFailure) and ends the
// connection; on every way out the connection's session is evicted from the
// services' registry. Never fails. Bytes handed back to the stream are read
// first. The services hold a core.
Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context,
                                    std::shared_ptr<const Services> services);

// What answers a connection's lines, as serve_lines calls it: `single` and
// `batch` append the reply text, without a line end, to the sink (nothing
// for a notification) and say whether the connection goes on and whether it
// upgrades; the line stays valid until the task has finished.
// `request_rejected` is told why a request frame failed its integrity check;
// `connection_ended` is told the context's session id and registration once
// the connection has ended. The server's answers are the line handler's;
// its tests hand the loop their own.
template <class Lines>
concept LineAnswers =
    requires(Lines& lines, std::string_view line, const Services& services, const ConnectionContext& context,
             ReplySink& sink, ConnectionFraming framing, std::string reason, std::optional<std::string> session_id,
             std::uint64_t registration) {
      { lines.single(line, services, context, sink, framing) } -> std::same_as<Task<LineOutcome>>;
      { lines.batch(line, services, context, sink, framing) } -> std::same_as<Task<LineOutcome>>;
      { lines.request_rejected(services, std::move(reason)) } -> std::same_as<Task<void>>;
      { lines.connection_ended(services, std::move(session_id), registration) } -> std::same_as<Task<void>>;
    };

namespace detail {
// The framing a connection starts with: lines of at most kMaxRequestLineBytes.
std::unique_ptr<RequestFraming> line_framing(ConnectionStream& stream);
// The framing once `keys` are agreed; what the plain framing had read ahead
// is dropped, with a WARN line.
std::unique_ptr<RequestFraming> sealed_framing(ConnectionStream& stream, const RequestFraming& plain,
                                               const zarn::SessionKeys& keys);
// The WARN line of a line past kMaxRequestLineBytes.
void warn_line_too_long();
}  // namespace detail

// The loop of serve_jsonrpc_connection with the lines answered by `lines`.
template <LineAnswers Lines>
Task<void> serve_lines(ConnectionStream stream, ConnectionContext context, std::shared_ptr<const Services> services,
                       Lines lines) {
  // Held through the interface: the framing is the one part of the loop that
  // another framing replaces between two requests.
  std::unique_ptr<RequestFraming> framing = detail::line_framing(stream);
  bool sealed = false;
  for (;;) {
    const auto next = co_await framing->next_request();
    const std::string_view request = framing->request();
    if (services->stop_requested()) break;
    if (next.status == RequestFraming::Status::TooLong) {
      detail::warn_line_too_long();
      break;
    }
    if (next.status == RequestFraming::Status::Rejected) {
      co_await lines.request_rejected(*services, next.reason);
      break;
    }
    if (next.status != RequestFraming::Status::Request || !utf8::is_valid(request)) break;
    const std::string_view trimmed = env::trim(request);
    if (trimmed.empty() && !framing->answers_blank()) continue;
    ReplySink& sink = framing->replies();
    const ConnectionFraming came_on = sealed ? ConnectionFraming::Sealed : ConnectionFraming::Plain;
    const LineOutcome outcome = trimmed.starts_with('[')
                                    ? co_await lines.batch(trimmed, *services, context, sink, came_on)
                                    : co_await lines.single(trimmed, *services, context, sink, came_on);
    if (!outcome.go_on) break;
    // A reply that did not go out agreed nothing the client knows of.
    if (!co_await sink.finish()) break;
    if (outcome.upgrade && !sealed) {
      framing = detail::sealed_framing(stream, *framing, *outcome.upgrade);
      sealed = true;
    }
  }
  // The framing goes before the stream it reads, which closes as this frame goes.
  framing.reset();
  co_await lines.connection_ended(*services, std::move(context.session_id), context.session_registration);
}

}  // namespace corvelin::ipc
