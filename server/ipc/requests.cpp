#include "server/ipc/requests.hpp"

#include <optional>
#include <utility>

#include "common/json_read.hpp"
#include "server/ipc/dispatch.hpp"
#include "server/ipc/jsonrpc.hpp"
#include "server/ipc/transport/zarn/negotiate.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::string_view kNegotiateMethod = "zarn.negotiate";

using Negotiated = std::expected<zarn::NegotiateOutcome, TransportError>;

// The connection's own session, negotiated in the server's registry; a
// server without one holds no session to find.
Task<Negotiated> negotiate(const DispatchServices& services, Request request, const ConnectionContext& ctx) {
  std::shared_ptr<zarn::SessionRegistry> sessions = services.sessions;
  if (!sessions) sessions = zarn::make_session_registry();
  co_return co_await zarn::handle_negotiate(std::move(request), *sessions, ctx.session_id);
}

// An error object becomes -32602 with its message; any other reply is the result.
JsonRpcResponse negotiate_response(const Json& reply, Json id) {
  if (!reply.contains("error")) return JsonRpcResponse::success(std::move(id), reply);
  const auto message = reply.find("message");
  std::string text = message != reply.end() && message->is_string() ? message->get<std::string>() : "negotiate failed";
  return JsonRpcResponse::error(std::move(id), -32602, std::move(text));
}

// Only a line naming the method can hold it: without an escape its bytes
// appear as they are, so most lines are not parsed a second time.
bool may_name_negotiate(std::string_view line) {
  return line.find(kNegotiateMethod) != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

// The reply to one batch element; nothing for a notification.
Task<std::optional<JsonRpcResponse>> answer_element(Json element, const json::RepeatedKeys& repeated,
                                                    const DispatchServices& services,
                                                    const ConnectionContext& ctx) {
  auto request = request_from_value(std::move(element), repeated);
  if (!request) {
    co_return JsonRpcResponse::error(nullptr, -32600, "invalid request in batch: " + request.error().display());
  }
  if (request->method == kNegotiateMethod) {
    co_return JsonRpcResponse::error(clone_json_value(request->id), -32600,
                                     "zarn.negotiate must be sent as a standalone request, not within a batch");
  }
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(services, std::move(*request), ctx);
  if (notification) co_return std::nullopt;
  co_return response;
}

}  // namespace

Task<bool> handle_single_request(std::string_view line, const DispatchServices& services,
                                 const ConnectionContext& ctx, ReplySink& sink) {
  auto request = parse_request(line);
  if (!request) {
    serialize_response(JsonRpcResponse::error(nullptr, -32700, "parse error: " + request.error().display()),
                       sink.text());
    co_return true;
  }
  if (request->method == kNegotiateMethod) {
    Json id = clone_json_value(request->id);
    auto outcome = co_await negotiate(services, std::move(*request), ctx);
    if (!outcome) co_return false;
    serialize_response(negotiate_response(outcome->reply, std::move(id)), sink.text());
    co_return true;
  }
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(services, std::move(*request), ctx);
  if (!notification) serialize_response(response, sink.text());
  co_return true;
}

Task<NegotiateStep> handle_standalone_negotiate(std::string_view line, const DispatchServices& services,
                                                const ConnectionContext& ctx, ReplySink& sink) {
  NegotiateStep step;
  if (!may_name_negotiate(line)) co_return step;
  auto request = parse_request(line);
  if (!request || request->method != kNegotiateMethod) co_return step;
  Json id = clone_json_value(request->id);
  auto outcome = co_await negotiate(services, std::move(*request), ctx);
  if (!outcome) {
    step.kind = NegotiateStep::Kind::Failed;
    co_return step;
  }
  const Json& reply = outcome->reply;
  const bool success = !reply.contains("error");
  const auto cipher = reply.find("cipher");
  std::string cipher_name = cipher != reply.end() && cipher->is_string() ? cipher->get<std::string>() : "none";
  core::AuditEvent audited = core::audit_events::ZarnNegotiate("", std::move(cipher_name), success);
  if (success) {
    co_await record_audit(services.core, std::move(audited), core::AuditSeverity::Info, core::AuditCategory::Transport);
  } else {
    co_await audit_refusal(services.core, ctx.source, std::move(audited), core::AuditSeverity::Warn,
                           core::AuditCategory::Transport);
  }
  serialize_response(negotiate_response(reply, std::move(id)), sink.text());
  step.kind = NegotiateStep::Kind::Answered;
  step.keys = std::move(outcome->session_keys);
  co_return step;
}

Task<bool> handle_batch(std::string_view line, const DispatchServices& services, const ConnectionContext& ctx,
                        ReplySink& sink, const ShutdownFlag& stopping) {
  // A key given twice is a fault of the element that holds it, never of the
  // whole line: each element is read as a request on its own.
  json::RepeatedKeys repeated;
  auto parsed = json::parse_noting_repeats(line, repeated);
  if (parsed && !parsed->is_array()) parsed = std::unexpected(json::invalid_type(*parsed, "a sequence"));
  if (!parsed) {
    serialize_response(JsonRpcResponse::error(nullptr, -32700, "batch parse error: " + parsed.error().display()),
                       sink.text());
    co_return true;
  }
  auto& elements = parsed->get_ref<Json::array_t&>();
  if (elements.empty()) {
    serialize_response(JsonRpcResponse::error(nullptr, -32600, "empty batch"), sink.text());
    co_return true;
  }

  // Each reply goes to the sink as soon as it is answered: holding them all
  // until the batch ends would let one line claim memory without bound.
  bool answered = false;
  for (auto& element : elements) {
    if (stopping.load(std::memory_order_acquire)) {
      co_await sink.abandon();
      co_return false;
    }
    auto reply = co_await answer_element(std::move(element), repeated, services, ctx);
    if (!reply) continue;
    sink.text() += answered ? ',' : '[';
    answered = true;
    serialize_response(*reply, sink.text());
    if (!co_await sink.piece_added()) co_return false;
  }
  if (answered) sink.text() += ']';
  co_return true;
}

}  // namespace corvelin::ipc
