// zarn.negotiate params: any JSON value is either refused with one of the
// three reader codes and a message, answered as -32602 with that message, or
// read into a session id that is not empty, a client nonce whose Base64 gives
// the text back, and a cipher list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/jsonrpc/negotiate_method.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelin;
  using namespace corvelin::ipc;
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  std::optional<json::Json> params;
  if (!(*value)->is_null()) params = **value;

  auto read = read_negotiate_params(params);
  if (!read) {
    const auto& code = read.error().code;
    FUZZ_CHECK(code == "params_required" || code == "invalid_session" || code == "invalid_client_nonce");
    FUZZ_CHECK(!read.error().message.empty());
    FUZZ_CHECK((code == "params_required") == !params.has_value());
    const auto reply = negotiate_response(std::unexpected(read.error()), nullptr);
    FUZZ_CHECK(!reply.result && reply.err && reply.err->code == -32602 && reply.err->message == read.error().message);
    return 0;
  }
  FUZZ_CHECK(params && params->is_object());
  FUZZ_CHECK(!read->session_id.empty() && (*params)["session_id"].get<std::string>() == read->session_id);
  if (!read->client_nonce.empty()) {
    FUZZ_CHECK(base64::encode(read->client_nonce) == (*params)["client_nonce"].get<std::string>());
  }
  const bool listed = params->contains("ciphers") && (*params)["ciphers"].is_array();
  FUZZ_CHECK(listed || read->ciphers.size() == 1);
  return 0;
}
