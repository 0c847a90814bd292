#include "server/ipc/jsonrpc/connection_loop.hpp"

#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"
#include "server/ipc/framing/line.hpp"
#include "server/ipc/framing/request_framing.hpp"
#include "server/ipc/framing/sealed.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

namespace {

bool stopping(const JsonRpcHandlers& handlers) {
  return handlers.stopping && handlers.stopping->load(std::memory_order_acquire);
}

// Bytes the client sent after its negotiation line and before it had the
// reply cannot be sealed frames it meant: they are dropped with the framing.
std::unique_ptr<RequestFraming> sealed_framing(ConnectionStream& stream, const RequestFraming& plain,
                                               const zarn::SessionKeys& keys) {
  LOG_INFO(kServerTarget, "ZARN Phase 3: switching to encrypted framing");
  if (const std::size_t leftover = plain.buffered(); leftover > 0) {
    LOG_WARN_LIMITED(kServerTarget,
                     "BufReader has {} leftover bytes at negotiate boundary — discarding (protocol violation: client "
                     "must await response before sending encrypted frames)",
                     leftover);
  }
  return std::make_unique<SealedFraming>(stream, keys);
}

}  // namespace

JsonRpcHandlers dispatching_handlers(DispatchServices services, std::shared_ptr<const ShutdownFlag> stopping) {
  if (!stopping) stopping = std::make_shared<const ShutdownFlag>(false);
  JsonRpcHandlers handlers;
  handlers.single = [services](std::string_view line, const ConnectionContext& context, ReplySink& sink,
                                ConnectionFraming framing) {
    return handle_single_request(line, services, context, sink, framing);
  };
  handlers.batch = [services, stopping](std::string_view line, const ConnectionContext& context, ReplySink& sink,
                                        ConnectionFraming framing) {
    return handle_batch(line, services, context, sink, *stopping, framing);
  };
  handlers.request_rejected = [core = services.core](std::string reason) {
    return record_audit(core, core::audit_events::ZarnDecryptFailure(std::move(reason)), core::AuditSeverity::Error,
                        core::AuditCategory::Transport);
  };
  handlers.connection_ended = [sessions = services.sessions](std::optional<std::string> session_id,
                                                             std::uint64_t registration) -> Task<void> {
    if (sessions) co_await zarn::evict_connection_session(*sessions, std::move(session_id), registration);
  };
  handlers.stopping = std::move(stopping);
  return handlers;
}

Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context, JsonRpcHandlers handlers) {
  context.mode = auth_mode_from_env();
  // Held through the interface: the framing is the one part of the loop that
  // another framing replaces between two requests.
  std::unique_ptr<RequestFraming> framing = std::make_unique<LineFraming>(stream, kMaxRequestLineBytes);
  bool sealed = false;
  std::string request;
  for (;;) {
    const auto next = co_await framing->next_request(request);
    if (stopping(handlers)) break;
    if (next.status == RequestFraming::Status::TooLong) {
      LOG_WARN_LIMITED(kServerTarget, "JSON-RPC request line longer than {} bytes — closing connection",
                       kMaxRequestLineBytes);
      break;
    }
    if (next.status == RequestFraming::Status::Rejected) {
      if (handlers.request_rejected) co_await handlers.request_rejected(next.reason);
      break;
    }
    if (next.status != RequestFraming::Status::Request || !utf8::is_valid(request)) break;
    const std::string_view trimmed = env::trim(request);
    if (trimmed.empty() && !framing->answers_blank()) continue;
    ReplySink& sink = framing->replies();
    const auto& handler = trimmed.starts_with('[') ? handlers.batch : handlers.single;
    const LineOutcome outcome =
        co_await handler(trimmed, context, sink, sealed ? ConnectionFraming::Sealed : ConnectionFraming::Plain);
    if (!outcome.go_on) break;
    // A reply that did not go out agreed nothing the client knows of.
    if (!co_await sink.finish()) break;
    if (outcome.upgrade && !sealed) {
      framing = sealed_framing(stream, *framing, *outcome.upgrade);
      sealed = true;
    }
  }
  // The framing goes before the stream it reads, which closes as this frame goes.
  framing.reset();
  if (handlers.connection_ended) {
    co_await handlers.connection_ended(std::move(context.session_id), context.session_registration);
  }
}

}  // namespace corvelin::ipc
