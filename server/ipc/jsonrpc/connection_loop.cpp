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
#include "server/ipc/zarn/sealed_framing.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

namespace {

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

JsonRpcHandlers dispatching_handlers() {
  JsonRpcHandlers handlers;
  handlers.single = handle_single_request;
  handlers.batch = handle_batch;
  handlers.request_rejected = [](const Services& services, std::string reason) {
    return record_audit(services.core, core::audit_events::ZarnDecryptFailure(std::move(reason)),
                        core::AuditSeverity::Error, core::AuditCategory::Transport);
  };
  handlers.connection_ended = [](const Services& services, std::optional<std::string> session_id,
                                 std::uint64_t registration) -> Task<void> {
    if (!services.sessions) co_return;
    co_await zarn::evict_connection_session(*services.sessions, std::move(session_id), registration);
  };
  return handlers;
}

Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context,
                                    std::shared_ptr<const Services> services, JsonRpcHandlers handlers) {
  // Held through the interface: the framing is the one part of the loop that
  // another framing replaces between two requests.
  std::unique_ptr<RequestFraming> framing = std::make_unique<LineFraming>(stream, kMaxRequestLineBytes);
  bool sealed = false;
  std::string request;
  for (;;) {
    const auto next = co_await framing->next_request(request);
    if (services->stop_requested()) break;
    if (next.status == RequestFraming::Status::TooLong) {
      LOG_WARN_LIMITED(kServerTarget, "JSON-RPC request line longer than {} bytes — closing connection",
                       kMaxRequestLineBytes);
      break;
    }
    if (next.status == RequestFraming::Status::Rejected) {
      if (handlers.request_rejected) co_await handlers.request_rejected(*services, next.reason);
      break;
    }
    if (next.status != RequestFraming::Status::Request || !utf8::is_valid(request)) break;
    const std::string_view trimmed = env::trim(request);
    if (trimmed.empty() && !framing->answers_blank()) continue;
    ReplySink& sink = framing->replies();
    const auto& handler = trimmed.starts_with('[') ? handlers.batch : handlers.single;
    const ConnectionFraming came_on = sealed ? ConnectionFraming::Sealed : ConnectionFraming::Plain;
    const LineOutcome outcome = co_await handler(trimmed, *services, context, sink, came_on);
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
    co_await handlers.connection_ended(*services, std::move(context.session_id), context.session_registration);
  }
}

}  // namespace corvelin::ipc
