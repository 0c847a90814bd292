#include "server/ipc/connection_loop.hpp"

#include <utility>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/utf8.hpp"
#include "server/ipc/requests.hpp"

namespace corvelin::ipc {

namespace {

constexpr std::string_view kTarget = "corvelin::ipc::server";

// Outside the template below, so that its instantiations share one limit.
void warn_line_too_long() {
  LOG_WARN_LIMITED(kTarget, "JSON-RPC request line longer than {} bytes — closing connection", kMaxRequestLineBytes);
}

template <class Stream>
Task<void> serve_lines(Stream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  const AuthMode mode = auth_mode_from_env();
  LineReader<Stream> reader(stream);
  std::string line;
  for (;;) {
    const auto outcome = co_await reader.read_line(line, kMaxRequestLineBytes);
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
    std::optional<std::string> reply = co_await handler(trimmed, mode, context);
    if (!reply) continue;
    reply->push_back('\n');
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(*reply), use_tuple);
    if (ec) break;
  }
  // Closing: the connection's secure session leaves the registry here once
  // handshakes exist; the stream closes as this frame goes.
}

}  // namespace

JsonRpcHandlers dispatching_handlers(SharedCore core) {
  JsonRpcHandlers handlers;
  handlers.single = [core](std::string_view line, AuthMode mode, const ConnectionContext& context) {
    return handle_single_request(line, core, mode, context);
  };
  handlers.batch = [core](std::string_view line, AuthMode mode, const ConnectionContext& context) {
    return handle_batch(line, core, mode, context);
  };
  return handlers;
}

Task<void> serve_jsonrpc_connection(IpcStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  return serve_lines(std::move(stream), std::move(context), std::move(handlers));
}

Task<void> serve_jsonrpc_connection(PeekedStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  return serve_lines(std::move(stream), std::move(context), std::move(handlers));
}

}  // namespace corvelin::ipc
