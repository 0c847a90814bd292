#pragma once
// Cipher negotiation: picks the cipher of a session within the client's bond
// type and the server's floor, and, when ChaCha20-Poly1305 is agreed and the
// session has a handshake key, derives the two session keys from it and a
// fresh server nonce, stores them in the session's entry and hands them back
// for the switch to sealed frames. Only the calling connection's own session
// can be negotiated. Typed params in, a typed outcome out: reading them from
// a request and writing the reply belong to the protocol that carries them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc::zarn {

// Exact, case-sensitive names; every other text is Null.
CipherSuite parse_cipher_suite(std::string_view text);

// The client's demand for a minimum cipher, the suite of the same code.
enum class BondType : std::uint8_t { Covalent = 0, Metallic = 1, Ionic = 2 };
// "Metallic"/"metallic" and "Ionic"/"ionic"; any other text is Covalent.
BondType parse_bond_type(std::string_view text);
std::string_view bond_type_name(BondType bond);  // "Covalent", "Metallic", "Ionic"

// The params of one negotiation, as read before the registry is consulted.
struct NegotiateParams {
  std::string session_id;
  std::vector<std::uint8_t> client_nonce;  // empty when absent, not a text or empty
  std::vector<CipherSuite> ciphers;        // "ciphers" texts, else preferred_cipher, else [Null]
  std::optional<BondType> bond_type;
};

// A negotiation refused: a code ("params_required", "invalid_session",
// "invalid_client_nonce", "unknown_session") and the text the client is told.
struct NegotiateRefusal {
  std::string code;
  std::string message;
};

// The cipher a negotiation settled on: Null is the fallback (no key material
// or no acceptable cipher offered), which agrees nothing.
struct NegotiatedCipher {
  CipherSuite cipher = CipherSuite::Null;
  std::vector<std::uint8_t> server_nonce;   // empty with the fallback
  std::optional<SessionKeys> session_keys;  // exactly with ChaCha20-Poly1305
};

using NegotiateOutcome = std::expected<NegotiatedCipher, NegotiateRefusal>;

// "unknown_session": the session is not registered, or not the caller's own.
NegotiateRefusal unknown_session();

// Fails only when the random source or the key derivation fails: no reply
// can be given then, and the caller ends the connection. A cipher weaker
// than `floor` (the server's CORVELIN_CIPHER_FLOOR) is refused for the null
// cipher, after a WARN.
Task<std::expected<NegotiateOutcome, TransportError>> negotiate_cipher(const NegotiateParams& params,
                                                                      SessionRegistry& registry,
                                                                      const std::optional<std::string>& own_session_id,
                                                                      CipherSuite floor);

}  // namespace corvelin::ipc::zarn
