/*
 * Reads the params of a zarn.negotiate request into the typed NegotiateParams record, and turns a
 * negotiation's outcome back into a JSON-RPC reply. Reading refuses with a code and message only
 * when params are missing, the session id is absent or empty, or the client nonce fails Base64
 * decoding; any other missing or ill-typed field falls back to its default. Writing gives either a
 * -32602 error carrying the refusal's message, or a success whose result names the cipher, whether
 * it fell to Null, the Base64 server nonce and a fixed version. The two halves share no state.
 */
#include "server/ipc/jsonrpc/negotiate_method.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;
using zarn::CipherSuite;
using zarn::NegotiateRefusal;

std::unexpected<NegotiateRefusal> refuse(std::string code, std::string message) {
  return std::unexpected(NegotiateRefusal{std::move(code), std::move(message)});
}

// Returns a pointer into `object`, so it stays valid only while `object` lives; nullptr when the
// key is absent.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A "ciphers" array wins even when it holds no strings: {"ciphers":[], "preferred_cipher":"x"}
// yields an empty list and "x" is never read. Non-string items are skipped. Only with no array
// does a string preferred_cipher give one entry, and with neither the list is {Null}.
std::vector<CipherSuite> read_ciphers(const Json& params) {
  if (const Json* list = member(params, "ciphers"); list != nullptr && list->is_array()) {
    std::vector<CipherSuite> out;
    for (const auto& item : *list) {
      if (item.is_string()) out.push_back(zarn::parse_cipher_suite(item.get_ref<const std::string&>()));
    }
    return out;
  }
  if (const Json* preferred = member(params, "preferred_cipher"); preferred != nullptr && preferred->is_string()) {
    return {zarn::parse_cipher_suite(preferred->get_ref<const std::string&>())};
  }
  return {CipherSuite::Null};
}

}  // namespace

std::expected<zarn::NegotiateParams, NegotiateRefusal> read_negotiate_params(const std::optional<Json>& params) {
  // An absent params member and a JSON null are refused alike.
  if (!params || params->is_null()) {
    return refuse("params_required", "zarn.negotiate requires session_id, client_nonce, ciphers/preferred_cipher");
  }
  // Params that are not an object, such as an array, are refused as invalid_session rather than
  // params_required. The later lookups run only once an id was found, so `member` is only ever
  // called on an object.
  const Json* id = params->is_object() ? member(*params, "session_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return refuse("invalid_session", "session_id is required");
  }
  zarn::NegotiateParams out;
  out.session_id = id->get<std::string>();
  // A missing, non-string or empty nonce leaves client_nonce at its default; only a non-empty
  // string is decoded, and a failed decode refuses the whole request.
  if (const Json* nonce = member(*params, "client_nonce"); nonce != nullptr && nonce->is_string()) {
    const auto& text = nonce->get_ref<const std::string&>();
    if (!text.empty()) {
      auto decoded = base64::decode(text);
      if (!decoded) return refuse("invalid_client_nonce", "base64 decode failed: " + decoded.error().display());
      out.client_nonce = std::move(*decoded);
    }
  }
  out.ciphers = read_ciphers(*params);
  if (const Json* bond = member(*params, "bond_type"); bond != nullptr && bond->is_string()) {
    out.bond_type = zarn::parse_bond_type(bond->get_ref<const std::string&>());
  }
  return out;
}

// Built in an owner: memory that runs out half way lets the members made
// so far go without allocating.
json::Owned negotiate_result(const zarn::NegotiatedCipher& negotiated) {
  json::Owned out = Json::object();
  (*out)["cipher"] = zarn::cipher_suite_name(negotiated.cipher);
  (*out)["fallback"] = negotiated.cipher == CipherSuite::Null;
  (*out)["server_nonce"] = base64::encode(negotiated.server_nonce);
  (*out)["version"] = "1.0";
  return out;
}

JsonRpcResponse negotiate_response(const zarn::NegotiateOutcome& outcome, json::Owned id) {
  // The id moves into whichever reply is built, error or success.
  if (!outcome) return JsonRpcResponse::error(std::move(id), -32602, outcome.error().message);
  return JsonRpcResponse::success(std::move(id), negotiate_result(*outcome));
}

}  // namespace corvelin::ipc
