#pragma once
// zarn.negotiate: picks the cipher of a session within the client's bond
// type and the server's floor, and, when ChaCha20-Poly1305 is agreed and the
// session has a handshake key, derives the two session keys from it and a
// fresh server nonce, stores them in the session's entry and hands them back
// for the switch to sealed frames. Only the calling connection's own session
// can be negotiated. Bad requests become error replies; nothing here throws.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "server/ipc/jsonrpc.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "server/ipc/transport/zarn/keys.hpp"
#include "server/ipc/transport/zarn/session_registry.hpp"

namespace corvelin::ipc::zarn {

// Exact, case-sensitive names; every other text is Null.
CipherSuite parse_cipher_suite(std::string_view text);

// The client's demand for a minimum cipher, the suite of the same code.
enum class BondType : std::uint8_t { Covalent = 0, Metallic = 1, Ionic = 2 };
// "Metallic"/"metallic" and "Ionic"/"ionic"; any other text is Covalent.
BondType parse_bond_type(std::string_view text);
std::string_view bond_type_name(BondType bond);  // "Covalent", "Metallic", "Ionic"

// {"error": code, "message": message}.
json::Json negotiate_error(std::string_view code, std::string_view message);

// The params of one negotiation, as read before the registry is consulted.
struct NegotiateParams {
  std::string session_id;
  std::vector<std::uint8_t> client_nonce;  // empty when absent, not a text or empty
  std::vector<CipherSuite> ciphers;        // "ciphers" texts, else preferred_cipher, else [Null]
  std::optional<BondType> bond_type;
};

struct NegotiateRefusal {
  std::string code;
  std::string message;
};

// "params_required", "invalid_session" or "invalid_client_nonce" (with the
// Base64 decoder's text), tested in that order.
std::expected<NegotiateParams, NegotiateRefusal> read_negotiate_params(const std::optional<json::Json>& params);

struct NegotiateOutcome {
  json::Json reply;                        // success, null-cipher or error object
  std::optional<SessionKeys> session_keys; // exactly with the success reply
};

// Fails only when the random source or the key derivation fails: no reply
// can be given then, and the caller ends the connection. CORVELIN_CIPHER_FLOOR
// is read on every call.
Task<std::expected<NegotiateOutcome, TransportError>> handle_negotiate(Request request, SessionRegistry& registry,
                                                                      std::optional<std::string> own_session_id);

}  // namespace corvelin::ipc::zarn
