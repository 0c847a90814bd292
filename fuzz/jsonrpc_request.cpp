// A request line as the JSON-RPC reader takes it, and the replies built for
// it. What must hold: the line reader and the batch-element reader agree on
// what is a request, a key given twice included; repeats are noted for params
// only when the line has one; a refusal has a message and a position; a reply built
// from the request's id (success with its params, error with its method in
// the message) is one JSON object that reads back with that id and content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_read.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace {

using namespace corvelin;
using json::Json;

// The reply's text read back as a request's is: an object with
// "jsonrpc":"2.0" and the id, an integer id of any size with its digits.
Json read_reply(const ipc::JsonRpcResponse& response, const Json& id) {
  std::string out = "prefix";  // written after what the buffer holds
  ipc::serialize_response(response, out);
  FUZZ_CHECK(std::string_view(out).starts_with("prefix{\"jsonrpc\":\"2.0\","));
  json::RepeatedKeys repeated;
  auto reply = json::parse_noting_repeats(std::string_view(out).substr(6), repeated, {}, ipc::kExactId);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK((*reply)->is_object());
  FUZZ_CHECK((*reply)->at("jsonrpc") == "2.0");
  FUZZ_CHECK((*reply)->at("id") == id);
  FUZZ_CHECK((*reply)->contains("result") != (*reply)->contains("error"));
  return std::move(**reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = ipc::parse_request(line);

  // The same text as a batch element must give the same verdict.
  json::RepeatedKeys repeated;
  auto value = json::parse_noting_repeats(line, repeated, {}, ipc::kExactId);
  const bool element_ok = value && ipc::request_from_value(std::move(*value), repeated).has_value();
  FUZZ_CHECK(request.has_value() == element_ok);
  if (request && repeated.empty()) FUZZ_CHECK(request->params_repeats.empty());

  if (!request) {
    const auto& error = request.error();
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.line >= 1);
    FUZZ_CHECK(error.column <= size);
    return 0;
  }

  const Json id = request->id ? *request->id : Json(nullptr);
  FUZZ_CHECK(request->id.has_value() || id.is_null());
  FUZZ_CHECK(request->is_notification() == !request->id.has_value());

  const Json params = request->params ? *request->params : Json(nullptr);
  const Json success = read_reply(ipc::JsonRpcResponse::success(json::copied(id), json::copied(params)), id);
  FUZZ_CHECK(success.at("result") == params);

  const std::string message = "unknown method: " + request->method;
  const Json failure = read_reply(ipc::JsonRpcResponse::method_not_found(json::copied(id), message), id);
  FUZZ_CHECK(failure.at("error").at("code") == -32601);
  FUZZ_CHECK(failure.at("error").at("message") == message);
  return 0;
}
