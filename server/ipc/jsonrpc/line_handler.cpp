#include "server/ipc/jsonrpc/line_handler.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json_read.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/dispatch/routes.hpp"
#include "server/ipc/rpc/messages.hpp"
#include "server/ipc/jsonrpc/negotiate_method.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

LineOutcome closing() {
  LineOutcome out;
  out.go_on = false;
  return out;
}

// A fault's reply may quote the request's text (a string where a request
// was due): it counts against the connection's share as any reply's values
// do, and one the budget cannot keep closes the connection.
JsonRpcResponse counted_fault(MessageGuard* share, std::int32_t code, std::string message) {
  JsonRpcResponse reply;
  reply.err = JsonRpcError{code, std::move(message), std::nullopt};
  reply.count_with(ValueCharge(share));
  return reply;
}

// The connection's own session, negotiated in the server's registry; a
// server without one holds no session to find.
Task<std::expected<zarn::NegotiateOutcome, TransportError>> negotiate(const Services& services,
                                                                     const std::optional<Json>& params,
                                                                     const ConnectionContext& ctx) {
  auto read = read_negotiate_params(params);
  if (!read) co_return zarn::NegotiateOutcome(std::unexpected(std::move(read.error())));
  std::shared_ptr<zarn::SessionRegistry> sessions = services.sessions;
  if (!sessions) sessions = zarn::make_session_registry();
  co_return co_await zarn::negotiate_cipher(*read, *sessions, ctx.session_id, services.settings.cipher_floor);
}

// Refusals count against the source's allowance of audited refusals.
Task<void> audit_negotiation(const Services& services, const ConnectionContext& ctx,
                             const zarn::NegotiateOutcome& outcome) {
  const bool success = outcome.has_value();
  std::string cipher(success ? zarn::cipher_suite_name(outcome->cipher) : "none");
  core::AuditEvent audited = core::audit_events::ZarnNegotiate("", std::move(cipher), success);
  if (success) {
    co_await record_audit(services.core, std::move(audited), core::AuditSeverity::Info, core::AuditCategory::Transport);
  } else {
    co_await audit_refusal(services.core, ctx.source, std::move(audited), core::AuditSeverity::Warn,
                           core::AuditCategory::Transport);
  }
}

// Answered whatever its id: the client needs the outcome to know whether the
// framing changes.
Task<LineOutcome> answer_negotiate(Request request, const Services& services, const ConnectionContext& ctx,
                                   ReplySink& sink, ConnectionFraming framing) {
  json::Owned id = take_reply_id(request.id);
  auto outcome = co_await negotiate(services, request.params, ctx);
  if (!outcome) co_return closing();
  LineOutcome answered;
  if (framing == ConnectionFraming::Plain) {
    co_await audit_negotiation(services, ctx, *outcome);
    if (*outcome) answered.upgrade = std::move((*outcome)->session_keys);
  }
  serialize_response(negotiate_response(*outcome, std::move(id)), sink.text());
  co_return answered;
}

// What checking a batch line found: how many elements it holds, and whether
// its first two can begin [jsonrpc, method, params?, id?] naming
// zarn.negotiate.
struct BatchOutline {
  std::size_t elements = 0;
  bool negotiate_head = false;

  // The array form of one request naming zarn.negotiate, which parse_request
  // takes as it stands.
  bool negotiate_tuple() const { return elements >= 2 && elements <= 4 && negotiate_head; }
  // When the check stopped at a fault: the fault came in the fourth element,
  // the id of such a line, which parse_request reads as every request's id
  // is read (an integer past a double's range keeps its digits) and the
  // check of a batch's elements does not.
  bool negotiate_id_refused() const { return elements == 3 && negotiate_head; }
};

// Whether an element's text is the string zarn.negotiate, however escaped.
bool names_negotiate(std::string_view text) {
  if (!text.starts_with('"')) return false;
  const auto name = json::parse_strict(text);
  return name && (*name)->is_string() && (*name)->get_ref<const std::string&>() == method::kZarnNegotiate;
}

// Checks the whole line, building none of its elements, so that a fault
// anywhere refuses the line before any element is answered.
// `outline` holds what was found before a fault too.
std::expected<void, json::JsonError> outline_batch(std::string_view line, BatchOutline& outline) {
  json::ArrayElements reader(line, kExactId);
  for (;; ++outline.elements) {
    auto text = reader.next_text();
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return {};
    if (outline.elements == 0) outline.negotiate_head = (*text)->starts_with('"');
    if (outline.elements == 1 && outline.negotiate_head) outline.negotiate_head = names_negotiate(**text);
  }
}

// The reply to one batch element; nothing for a notification.
Task<std::optional<JsonRpcResponse>> answer_element(json::ArrayElement element, ValueCharge held,
                                                    const Services& services, const ConnectionContext& ctx) {
  MessageGuard* share = held.share();
  auto request = request_from_value(std::move(element.value), std::move(element.repeated), std::move(held));
  if (!request) co_return counted_fault(share, -32600, "invalid request in batch: " + request.error().display());
  if (request->method == method::kZarnNegotiate) {
    co_return JsonRpcResponse::error(take_reply_id(request->id), -32600,
                                     "zarn.negotiate must be sent as a standalone request, not within a batch");
  }
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(services, std::move(*request), ctx);
  // A notification gets no reply, unless the budget refused what its reply
  // held: that closes the connection, as any reply past the budget does.
  if (notification && !response.over_budget) co_return std::nullopt;
  co_return response;
}

}  // namespace

Task<LineOutcome> handle_single_request(std::string_view line, const Services& services,
                                        const ConnectionContext& ctx, ReplySink& sink, ConnectionFraming framing) {
  auto request = parse_request(line, sink.share());
  if (!request) {
    // What the request would hold in memory passes the budget: the
    // connection closes, as for a line that passes it (the WARN is written).
    if (request.error().over_budget) co_return closing();
    serialize_response(counted_fault(sink.share(), -32700, "parse error: " + request.error().display()),
                       sink.text());
    co_return LineOutcome{};
  }
  if (request->method == method::kZarnNegotiate) {
    co_return co_await answer_negotiate(std::move(*request), services, ctx, sink, framing);
  }
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(services, std::move(*request), ctx);
  // A reply the budget refused closes the connection, a notification's too
  // (its text refused, the sink says so).
  if (!notification || response.over_budget) serialize_response(response, sink.text());
  co_return LineOutcome{};
}

Task<LineOutcome> handle_batch(std::string_view line, const Services& services, const ConnectionContext& ctx,
                               ReplySink& sink, ConnectionFraming framing) {
  // The line is never held parsed whole: it is checked first, so that it is
  // refused before anything is answered when it is not JSON, then each
  // element is read and answered in turn.
  BatchOutline outline;
  const auto checked = outline_batch(line, outline);
  if (framing == ConnectionFraming::Plain &&
      (checked ? outline.negotiate_tuple() : outline.negotiate_id_refused())) {
    auto request = parse_request(line, sink.share());
    if (request) co_return co_await answer_negotiate(std::move(*request), services, ctx, sink, framing);
    if (request.error().over_budget) co_return closing();
  }
  if (!checked) {
    serialize_response(JsonRpcResponse::error(nullptr, -32700, "batch parse error: " + checked.error().display()),
                       sink.text());
    co_return LineOutcome{};
  }
  if (outline.elements == 0) {
    serialize_response(JsonRpcResponse::error(nullptr, -32600, "empty batch"), sink.text());
    co_return LineOutcome{};
  }

  // A key given twice is a fault of the element that holds it, never of the
  // whole line: each element is read as a request on its own. Each reply
  // goes to the sink as soon as it is answered: holding them all until the
  // batch ends would let one line claim memory without bound.
  json::ArrayElements elements(line, kExactId);
  bool answered = false;
  for (;;) {
    // Each element's values count against the connection's share while it
    // is answered; past the budget the connection closes.
    ValueCharge held(sink.share());
    auto element = elements.next(&held);
    if (!element) {
      if (element.error().over_budget) co_return closing();
      break;  // checked already: no other fault is left
    }
    if (!*element) break;
    if (services.stop_requested()) {
      co_await sink.abandon();
      co_return closing();
    }
    auto reply = co_await answer_element(std::move(**element), std::move(held), services, ctx);
    if (!reply) continue;
    sink.text() += answered ? ',' : '[';
    answered = true;
    serialize_response(*reply, sink.text());
    if (!co_await sink.piece_added()) co_return closing();
  }
  if (answered) sink.text() += ']';
  co_return LineOutcome{};
}

}  // namespace corvelin::ipc
