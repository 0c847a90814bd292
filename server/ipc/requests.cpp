#include "server/ipc/requests.hpp"

#include <optional>
#include <utility>

#include "common/json_read.hpp"
#include "server/ipc/dispatch.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::string_view kNegotiateMethod = "zarn.negotiate";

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
  // A standalone zarn.negotiate belongs to the secure-session layer, which
  // will answer it here (with the registry and the connection's own
  // session, replying even without an id). Until that layer exists it goes
  // on to the dispatcher, which does not serve the name.
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(services, std::move(*request), ctx);
  if (!notification) serialize_response(response, sink.text());
  co_return true;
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
