/*
 * Binds the generic serve_lines loop to the server's own answers. DispatchedLines forwards single
 * lines and batches to the line handler, turns a failed integrity check into a Transport audit
 * entry, and evicts the connection's session at the end. The detail helpers build the starting
 * newline framing and the sealed framing swapped in after a negotiation, and write the loop's WARN
 * lines. serve_lines uses the plain framing first and the sealed one at most once.
 */
#include "server/ipc/jsonrpc/connection_loop.hpp"

#include <memory>
#include <utility>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "server/ipc/framing/line.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"
#include "server/ipc/zarn/sealed_framing.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

namespace {

// The server's answers: the line handler, and the audit and the session's
// eviction around it.
struct DispatchedLines {
  static Task<LineOutcome> single(std::string_view line, const Services& services, const ConnectionContext& context,
                                  ReplySink& sink, ConnectionFraming framing) {
    return handle_single_request(line, services, context, sink, framing);
  }
  static Task<LineOutcome> batch(std::string_view line, const Services& services, const ConnectionContext& context,
                                 ReplySink& sink, ConnectionFraming framing) {
    return handle_batch(line, services, context, sink, framing);
  }
  // The integrity failure becomes an Error-severity Transport entry via record_audit, so it is
  // skipped once the core stops and is not held to a source's refusal allowance.
  static Task<void> request_rejected(const Services& services, std::string reason) {
    return record_audit(services.core, core::audit_events::ZarnDecryptFailure(std::move(reason)),
                        core::AuditSeverity::Error, core::AuditCategory::Transport);
  }
  static Task<void> connection_ended(const Services& services, std::optional<std::string> session_id,
                                     std::uint64_t registration) {
    // With no registry there is no session to evict.
    if (!services.sessions) co_return;
    co_await zarn::evict_connection_session(*services.sessions, std::move(session_id), registration);
  }
};

}  // namespace

namespace detail {

std::unique_ptr<RequestFraming> line_framing(ConnectionStream& stream) {
  return std::make_unique<LineFraming>(stream, kMaxRequestLineBytes);
}

// Bytes the client sent after its negotiation line and before it had the
// reply cannot be sealed frames it meant: they are dropped with the framing.
std::unique_ptr<RequestFraming> sealed_framing(ConnectionStream& stream, const RequestFraming& plain,
                                               const zarn::SessionKeys& keys) {
  LOG_INFO(kServerTarget, "ZARN Phase 3: switching to encrypted framing");
  // Only the count of read-ahead bytes is logged, at a limited rate, never their content.
  if (const std::size_t leftover = plain.buffered(); leftover > 0) {
    LOG_WARN_LIMITED(kServerTarget,
                     "BufReader has {} leftover bytes at negotiate boundary — discarding (protocol violation: client "
                     "must await response before sending encrypted frames)",
                     leftover);
  }
  // The callback only logs when a reply passes the sealed frame limit.
  return std::make_unique<SealedFraming>(stream, keys, [](std::size_t limit) {
    LOG_WARN(kServerTarget, "JSON-RPC reply larger than {} bytes — closing connection", limit);
  });
}

void warn_line_too_long() {
  LOG_WARN_LIMITED(kServerTarget, "JSON-RPC request line longer than {} bytes — closing connection",
                   kMaxRequestLineBytes);
}

}  // namespace detail

Task<void> serve_jsonrpc_connection(ConnectionStream stream, ConnectionContext context,
                                    std::shared_ptr<const Services> services) {
  return serve_lines(std::move(stream), std::move(context), std::move(services), DispatchedLines{});
}

}  // namespace corvelin::ipc
