/*
 * Settles the cipher of one negotiation on the calling connection's own registered session.
 * ChaCha20-Poly1305 is chosen only when the client offered it and it clears both the bond type's
 * minimum and the server floor. Every shortfall that is not a refusal falls back to the null
 * cipher with an INFO line. On agreement, a fresh server nonce and the session's handshake key
 * yield the two session keys, which are stored in the registry entry and also returned.
 */
#include "server/ipc/zarn/negotiate.hpp"

#include <algorithm>
#include <utility>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc::zarn {
namespace {

constexpr std::size_t kServerNonceLen = 32;

// The session id goes through peer_text before it is logged; the result is Null with an empty
// nonce and no keys.
NegotiatedCipher null_cipher(const std::string& session_id) {
  LOG_INFO_F(kNegotiateTarget, log::fields(log::display("session_id", log::peer_text(session_id))),
             "ZARN Phase 3: returning null cipher (no key material or unsupported ciphers)");
  return NegotiatedCipher{};
}

// The selection if bond type and floor allow it, else Null (after a WARN).
CipherSuite checked_selection(CipherSuite selected, std::optional<BondType> bond, CipherSuite floor) {
  // The bond's code and the suite's code are compared as plain numbers. Covalent is 0, so it never
  // rejects here, while Ionic (2) rejects any suite whose code is below 2.
  if (bond && static_cast<std::uint8_t>(selected) < static_cast<std::uint8_t>(*bond)) {
    LOG_WARN_F(kNegotiateTarget,
               log::fields(log::display("bond_type", bond_type_name(*bond)),
                           log::display("selected", cipher_suite_name(selected)),
                           log::display("minimum", cipher_suite_name(static_cast<CipherSuite>(*bond)))),
               "bond type requires stronger cipher than negotiated — rejecting");
    return CipherSuite::Null;
  }
  // When the client offered no ChaCha20-Poly1305, the Null passed in reaches this check too, and
  // it logs the floor WARN whenever the floor is above Null.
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
  if (text == "hmac-plain" || text == "hmac_plain" || text == "ZARN_HMAC_PLAIN") return CipherSuite::HmacPlain;
  if (text == "chacha20-poly1305" || text == "chacha20_poly1305" || text == "ZARN_CHACHA20_POLY1305") {
    return CipherSuite::ChaCha20Poly1305;
  }
  return CipherSuite::Null;
}

// Matching is exact, so "IONIC" or "covalent" fall through to Covalent, the lowest code.
BondType parse_bond_type(std::string_view text) {
  if (text == "Metallic" || text == "metallic") return BondType::Metallic;
  if (text == "Ionic" || text == "ionic") return BondType::Ionic;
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
  // A value outside the three enumerators also leaves the switch and is named Covalent.
  return "Covalent";
}

NegotiateRefusal unknown_session() {
  return NegotiateRefusal{"unknown_session", "session_id not found in registry"};
}

Task<std::expected<NegotiateOutcome, TransportError>> negotiate_cipher(const NegotiateParams& params,
                                                                      SessionRegistry& registry,
                                                                      const std::optional<std::string>& own_session_id,
                                                                      CipherSuite floor) {
  // Only the connection's own session: another connection's id is as
  // unknown as one never issued.
  std::optional<SessionEntry> entry;
  if (own_session_id && *own_session_id == params.session_id) {
    entry = co_await lookup_session(registry, params.session_id);
  }
  if (!entry) co_return NegotiateOutcome(std::unexpected(unknown_session()));
  // A session registered without a handshake key is not refused; it gets the null cipher.
  if (!entry->handshake_key) co_return null_cipher(params.session_id);

  // Only ChaCha20-Poly1305 is looked for in the offer, so an offer of HmacPlain alone, or the
  // default [Null], goes on as Null.
  const bool offered = std::ranges::find(params.ciphers, CipherSuite::ChaCha20Poly1305) != params.ciphers.end();
  const CipherSuite selected = checked_selection(offered ? CipherSuite::ChaCha20Poly1305 : CipherSuite::Null,
                                                 params.bond_type, floor);
  // checked_selection returns either its input or Null, so past this line the cipher is
  // ChaCha20-Poly1305.
  if (selected != CipherSuite::ChaCha20Poly1305) co_return null_cipher(params.session_id);

  // The server nonce joins the client's nonce, which may be empty, in the HKDF salt, so each
  // negotiation on one handshake key yields different session keys.
  auto server_nonce = crypto::random_bytes(kServerNonceLen);
  if (!server_nonce) co_return std::unexpected(TransportError::crypto("random source: " + server_nonce.error().display()));
  auto keys = derive_session_keys(*entry->handshake_key, params.client_nonce, *server_nonce);
  if (!keys) co_return std::unexpected(TransportError::crypto("key derivation: " + keys.error().display()));
  // If the session left the registry after the lookup, this write does nothing, yet the keys are
  // still returned below.
  co_await record_session_keys(registry, params.session_id, *keys, CipherSuite::ChaCha20Poly1305);
  LOG_INFO_F(kNegotiateTarget,
             log::fields(log::display("session_id", log::peer_text(params.session_id)),
                         log::display("cipher", cipher_suite_name(CipherSuite::ChaCha20Poly1305))),
             "ZARN Phase 3 negotiate complete");
  co_return NegotiatedCipher{CipherSuite::ChaCha20Poly1305, std::move(*server_nonce), *keys};
}

}  // namespace corvelin::ipc::zarn
