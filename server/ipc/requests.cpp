#include "server/ipc/requests.hpp"

#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "server/ipc/dispatch.hpp"
#include "server/ipc/jsonrpc.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::size_t kReplyBufferStart = 128;
constexpr std::string_view kNegotiateMethod = "zarn.negotiate";

std::string reply_text(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(kReplyBufferStart);
  serialize_response(response, out);
  return out;
}

}  // namespace

Task<std::optional<std::string>> handle_single_request(std::string_view line, const SharedCore& core, AuthMode mode,
                                                       const ConnectionContext& ctx) {
  auto request = parse_request(line);
  if (!request) {
    co_return reply_text(JsonRpcResponse::error(nullptr, -32700, "parse error: " + request.error().display()));
  }
  // A standalone zarn.negotiate belongs to the secure-session layer, which
  // will answer it here (with the registry and the connection's own
  // session, replying even without an id). Until that layer exists it goes
  // on to the dispatcher, which does not serve the name.
  const bool notification = request->is_notification();
  auto response = co_await dispatch_request(core, std::move(*request), mode, ctx);
  if (notification) co_return std::nullopt;
  co_return reply_text(response);
}

Task<std::optional<std::string>> handle_batch(std::string_view line, const SharedCore& core, AuthMode mode,
                                              const ConnectionContext& ctx) {
  auto parsed = json::parse_strict(line);
  if (parsed && !parsed->is_array()) parsed = std::unexpected(json::invalid_type(*parsed, "a sequence"));
  if (!parsed) {
    co_return reply_text(JsonRpcResponse::error(nullptr, -32700, "batch parse error: " + parsed.error().display()));
  }
  auto& elements = parsed->get_ref<Json::array_t&>();
  if (elements.empty()) co_return reply_text(JsonRpcResponse::error(nullptr, -32600, "empty batch"));

  std::vector<JsonRpcResponse> replies;
  replies.reserve(elements.size());
  for (auto& element : elements) {
    auto request = request_from_value(std::move(element));
    if (!request) {
      replies.push_back(
          JsonRpcResponse::error(nullptr, -32600, "invalid request in batch: " + request.error().display()));
      continue;
    }
    if (request->method == kNegotiateMethod) {
      replies.push_back(
          JsonRpcResponse::error(clone_json_value(request->id), -32600,
                                 "zarn.negotiate must be sent as a standalone request, not within a batch"));
      continue;
    }
    const bool notification = request->is_notification();
    auto response = co_await dispatch_request(core, std::move(*request), mode, ctx);
    if (!notification) replies.push_back(std::move(response));
  }
  if (replies.empty()) co_return std::nullopt;

  std::string out;
  out.reserve(kReplyBufferStart * replies.size());
  out += '[';
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) out += ',';
    serialize_response(replies[i], out);
  }
  out += ']';
  co_return out;
}

}  // namespace corvelin::ipc
