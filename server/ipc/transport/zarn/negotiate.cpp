/*
 * Serves the zarn.negotiate request. It reads the params, checks that the session is this
 * connection's own and has a handshake key, and picks a cipher. For ChaCha20-Poly1305 it derives
 * session keys from the handshake key, the client nonce and a fresh 32-byte server nonce, records
 * them in the registry and returns them with the reply. Bad params and unknown sessions come back
 * as JSON error replies. Every case that cannot use ChaCha20 gets the null-cipher fallback reply.
 * Only failures of the random source or of key derivation become TransportErrors.
 */
#include "server/ipc/transport/zarn/negotiate.hpp"

#include <algorithm>
#include <utility>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc::zarn {
namespace {

using json::Json;

// Bytes drawn per negotiation; the reply carries them base64-encoded.
constexpr std::size_t kServerNonceLen = 32;

std::unexpected<NegotiateRefusal> refuse(std::string code, std::string message) {
  return std::unexpected(NegotiateRefusal{std::move(code), std::move(message)});
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A "ciphers" array takes precedence over "preferred_cipher", and its non-string items are
// skipped. Unknown names parse to Null, so ["aes", "chacha20-poly1305"] yields [Null,
// ChaCha20Poly1305]. With neither key present, the list is {Null}.
std::vector<CipherSuite> read_ciphers(const Json& params) {
  if (const Json* list = member(params, "ciphers"); list != nullptr && list->is_array()) {
    std::vector<CipherSuite> out;
    for (const auto& item : *list) {
      if (item.is_string()) out.push_back(parse_cipher_suite(item.get_ref<const std::string&>()));
    }
    return out;
  }
  if (const Json* preferred = member(params, "preferred_cipher"); preferred != nullptr && preferred->is_string()) {
    return {parse_cipher_suite(preferred->get_ref<const std::string&>())};
  }
  return {CipherSuite::Null};
}

// The fallback reply always has fallback true and an empty server_nonce. The caller gets no keys
// with it.
Json null_cipher_reply(const std::string& session_id) {
  LOG_INFO_F(kNegotiateTarget, log::fields(log::display("session_id", log::peer_text(session_id))),
             "ZARN Phase 3: returning null cipher (no key material or unsupported ciphers)");
  Json out = Json::object();
  out["cipher"] = "null";
  out["fallback"] = true;
  out["server_nonce"] = "";
  out["version"] = "1.0";
  return out;
}

// The floor read now; untrimmed, so " chacha20-poly1305" is no floor at all.
CipherSuite cipher_floor() {
  // The variable is read on every call, so a change applies to the next negotiation.
  const auto value = env::var("CORVELIN_CIPHER_FLOOR");
  return value ? parse_cipher_suite(*value) : CipherSuite::Null;
}

// The selection if bond type and floor allow it, else Null (after a WARN).
CipherSuite checked_selection(CipherSuite selected, std::optional<BondType> bond) {
  // The bond's numeric value is compared as the minimum cipher suite, which is also why the log
  // shows it cast to CipherSuite.
  if (bond && static_cast<std::uint8_t>(selected) < static_cast<std::uint8_t>(*bond)) {
    LOG_WARN_F(kNegotiateTarget,
               log::fields(log::display("bond_type", bond_type_name(*bond)),
                           log::display("selected", cipher_suite_name(selected)),
                           log::display("minimum", cipher_suite_name(static_cast<CipherSuite>(*bond)))),
               "bond type requires stronger cipher than negotiated — rejecting");
    return CipherSuite::Null;
  }
  const CipherSuite floor = cipher_floor();
  // The floor is checked only after the bond check passes, and either failure yields Null.
  if (selected < floor) {
    LOG_WARN_F(kNegotiateTarget,
               log::fields(log::display("selected", cipher_suite_name(selected)),
                           log::display("floor", cipher_suite_name(floor))),
               "server cipher floor not met — rejecting");
    return CipherSuite::Null;
  }
  return selected;
}

}  // namespace

CipherSuite parse_cipher_suite(std::string_view text) {
  // Each suite has exactly three accepted spellings. Any other text, including other letter cases,
  // is Null.
  if (text == "hmac-plain" || text == "hmac_plain" || text == "ZARN_HMAC_PLAIN") return CipherSuite::HmacPlain;
  if (text == "chacha20-poly1305" || text == "chacha20_poly1305" || text == "ZARN_CHACHA20_POLY1305") {
    return CipherSuite::ChaCha20Poly1305;
  }
  return CipherSuite::Null;
}

BondType parse_bond_type(std::string_view text) {
  if (text == "Metallic" || text == "metallic") return BondType::Metallic;
  if (text == "Ionic" || text == "ionic") return BondType::Ionic;
  // Every other text, unknown ones included, is Covalent.
  return BondType::Covalent;
}

std::string_view bond_type_name(BondType bond) {
  switch (bond) {
    case BondType::Metallic:
      return "Metallic";
    case BondType::Ionic:
      return "Ionic";
    case BondType::Covalent:
      break;
  }
  return "Covalent";
}

Json negotiate_error(std::string_view code, std::string_view message) {
  Json out = Json::object();
  out["error"] = code;
  out["message"] = message;
  return out;
}

std::expected<NegotiateParams, NegotiateRefusal> read_negotiate_params(const std::optional<Json>& params) {
  // Missing params and a JSON null are refused alike as params_required.
  if (!params || params->is_null()) {
    return refuse("params_required", "zarn.negotiate requires session_id, client_nonce, ciphers/preferred_cipher");
  }
  // Non-object params have no members, so they are refused as invalid_session.
  const Json* id = params->is_object() ? member(*params, "session_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return refuse("invalid_session", "session_id is required");
  }
  NegotiateParams out;
  out.session_id = id->get<std::string>();
  // An absent, non-string or empty client_nonce leaves the field as NegotiateParams defaults it.
  // Only a non-empty value that fails base64 is refused.
  if (const Json* nonce = member(*params, "client_nonce"); nonce != nullptr && nonce->is_string()) {
    const auto& text = nonce->get_ref<const std::string&>();
    if (!text.empty()) {
      auto decoded = base64::decode(text);
      if (!decoded) return refuse("invalid_client_nonce", "base64 decode failed: " + decoded.error().display());
      out.client_nonce = std::move(*decoded);
    }
  }
  out.ciphers = read_ciphers(*params);
  // A non-string bond_type is ignored, and with no bond the bond check is skipped.
  if (const Json* bond = member(*params, "bond_type"); bond != nullptr && bond->is_string()) {
    out.bond_type = parse_bond_type(bond->get_ref<const std::string&>());
  }
  return out;
}

Task<std::expected<NegotiateOutcome, TransportError>> handle_negotiate(Request request, SessionRegistry& registry,
                                                                      std::optional<std::string> own_session_id) {
  auto params = read_negotiate_params(request.params);
  // A refusal becomes an error reply with no keys, not a failure of the task.
  if (!params) co_return NegotiateOutcome{negotiate_error(params.error().code, params.error().message), std::nullopt};

  // Only the connection's own session: another connection's id is as
  // unknown as one never issued.
  std::optional<SessionEntry> entry;
  // The registry is consulted only for the connection's own id. Any other id gets the same reply
  // as one that does not exist.
  if (own_session_id && *own_session_id == params->session_id) {
    entry = co_await lookup_session(registry, params->session_id);
  }
  if (!entry) {
    co_return NegotiateOutcome{negotiate_error("unknown_session", "session_id not found in registry"), std::nullopt};
  }
  if (!entry->handshake_key) co_return NegotiateOutcome{null_cipher_reply(params->session_id), std::nullopt};

  // Only ChaCha20-Poly1305 can be selected. A client offering only hmac-plain falls back to null,
  // and checked_selection may still downgrade a ChaCha20 offer.
  const bool offered = std::ranges::find(params->ciphers, CipherSuite::ChaCha20Poly1305) != params->ciphers.end();
  const CipherSuite selected = checked_selection(offered ? CipherSuite::ChaCha20Poly1305 : CipherSuite::Null,
                                                 params->bond_type);
  if (selected != CipherSuite::ChaCha20Poly1305) {
    co_return NegotiateOutcome{null_cipher_reply(params->session_id), std::nullopt};
  }

  auto server_nonce = crypto::random_bytes(kServerNonceLen);
  if (!server_nonce) co_return std::unexpected(TransportError::crypto("random source: " + server_nonce.error().display()));
  auto keys = derive_session_keys(*entry->handshake_key, params->client_nonce, *server_nonce);
  if (!keys) co_return std::unexpected(TransportError::crypto("key derivation: " + keys.error().display()));
  // The keys are stored under the session before the reply is built, and the outcome also hands
  // them to the caller.
  co_await record_session_keys(registry, params->session_id, *keys, CipherSuite::ChaCha20Poly1305);
  LOG_INFO_F(kNegotiateTarget,
             log::fields(log::display("session_id", log::peer_text(params->session_id)),
                         log::display("cipher", cipher_suite_name(CipherSuite::ChaCha20Poly1305))),
             "ZARN Phase 3 negotiate complete");

  Json reply = Json::object();
  reply["cipher"] = cipher_suite_name(CipherSuite::ChaCha20Poly1305);
  reply["fallback"] = false;
  reply["server_nonce"] = base64::encode(*server_nonce);
  reply["version"] = "1.0";
  co_return NegotiateOutcome{std::move(reply), *keys};
}

}  // namespace corvelin::ipc::zarn
