#include "server/ipc/connection_loop.hpp"

#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"
#include "server/ipc/framing/line.hpp"
#include "server/ipc/framing/request_framing.hpp"
#include "server/ipc/requests.hpp"

namespace corvelin::ipc {

namespace {

bool stopping(const JsonRpcHandlers& handlers) {
  return handlers.stopping && handlers.stopping->load(std::memory_order_acquire);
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

Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  context.mode = auth_mode_from_env();
  // Held through the interface: the framing is the one part of the loop that
  // another framing may replace between two requests.
  std::unique_ptr<RequestFraming> framing = std::make_unique<LineFraming>(stream, kMaxRequestLineBytes);
  std::string request;
  for (;;) {
    const auto next = co_await framing->next_request(request);
    if (stopping(handlers)) break;
    if (next.status == RequestFraming::Status::TooLong) {
      LOG_WARN_LIMITED(kServerTarget, "JSON-RPC request line longer than {} bytes — closing connection",
                       kMaxRequestLineBytes);
      break;
    }
    if (next.status != RequestFraming::Status::Request || !utf8::is_valid(request)) break;
    const std::string_view trimmed = env::trim(request);
    if (trimmed.empty()) continue;
    // A standalone zarn.negotiate is a line like any other here: connections
    // hold no secure session in this build, so there is nothing to negotiate.
    const auto& handler = trimmed.starts_with('[') ? handlers.batch : handlers.single;
    ReplySink& sink = framing->replies();
    if (!co_await handler(trimmed, context, sink)) break;
    if (!co_await sink.finish()) break;
  }
  // The framing goes before the stream it reads, which closes as this frame goes.
}

}  // namespace corvelin::ipc
