// zarn.negotiate params: any JSON value is either refused with one of the
// three reader codes and a message, or read into a session id that is not
// empty, a client nonce whose Base64 gives the text back, and a cipher list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/transport/zarn/negotiate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelin;
  using namespace corvelin::ipc::zarn;
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  std::optional<json::Json> params;
  if (!value->is_null()) params = *value;

  auto read = read_negotiate_params(params);
  if (!read) {
    const auto& code = read.error().code;
    FUZZ_CHECK(code == "params_required" || code == "invalid_session" || code == "invalid_client_nonce");
    FUZZ_CHECK(!read.error().message.empty());
    FUZZ_CHECK((code == "params_required") == !params.has_value());
    const auto reply = negotiate_error(code, read.error().message);
    FUZZ_CHECK(reply.size() == 2 && reply["error"] == code);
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
