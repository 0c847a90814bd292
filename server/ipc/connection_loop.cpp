#include "server/ipc/connection_loop.hpp"

#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/utf8.hpp"
#include "server/ipc/requests.hpp"

namespace corvelin::ipc {

namespace {

constexpr std::string_view kTarget = "corvelin::ipc::server";

bool stopping(const JsonRpcHandlers& handlers) {
  return handlers.stopping && handlers.stopping->load(std::memory_order_acquire);
}

// Outside the template below, so that its instantiations share one limit.
void warn_line_too_long() {
  LOG_WARN_LIMITED(kTarget, "JSON-RPC request line longer than {} bytes — closing connection", kMaxRequestLineBytes);
}

template <class Stream>
Task<void> serve_lines(Stream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  context.mode = auth_mode_from_env();
  LineReader<Stream> reader(stream);
  StreamReplySink<Stream> sink(stream);
  std::string line;
  for (;;) {
    const auto outcome = co_await reader.read_line(line, kMaxRequestLineBytes);
    if (stopping(handlers)) break;
    if (outcome.status == LineReader<Stream>::Status::TooLong) {
      warn_line_too_long();
      break;
    }
    if (outcome.status != LineReader<Stream>::Status::Line || !utf8::is_valid(line)) break;
    const std::string_view trimmed = env::trim(line);
    if (trimmed.empty()) continue;
    // A standalone zarn.negotiate is answered here, ahead of the handlers,
    // once connections can hold secure sessions; until then it is a line
    // like any other.
    const auto& handler = trimmed.starts_with('[') ? handlers.batch : handlers.single;
    if (!co_await handler(trimmed, context, sink)) break;
    if (!co_await sink.finish()) break;
  }
  // Closing: the connection's secure session leaves the registry here once
  // handshakes exist; the stream closes as this frame goes.
}

}  // namespace

JsonRpcHandlers dispatching_handlers(DispatchServices services, std::shared_ptr<const ShutdownFlag> stopping) {
  if (!stopping) stopping = std::make_shared<const ShutdownFlag>(false);
  JsonRpcHandlers handlers;
  handlers.single = [services](std::string_view line, const ConnectionContext& context, ReplySink& sink) {
    return handle_single_request(line, services, context, sink);
  };
  handlers.batch = [services, stopping](std::string_view line, const ConnectionContext& context, ReplySink& sink) {
    return handle_batch(line, services, context, sink, *stopping);
  };
  handlers.stopping = std::move(stopping);
  return handlers;
}

Task<void> serve_jsonrpc_connection(IpcStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  return serve_lines(std::move(stream), std::move(context), std::move(handlers));
}

Task<void> serve_jsonrpc_connection(PeekedStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  return serve_lines(std::move(stream), std::move(context), std::move(handlers));
}

}  // namespace corvelin::ipc
