#pragma once
// The messages of the server side of the secure-session handshake, as pure
// functions over frame payloads and provider results: readers that take what
// the client sent (with the fallbacks for missing or mistyped members),
// writers of our compact JSON replies, and the params of the three provider
// calls. Every text is relayed as received; nothing here decodes or checks
// keys, challenges, responses or tokens.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/charged_value.hpp"
#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "common/message_budget.hpp"

namespace corvelin::ipc::zarn {

using PayloadView = std::span<const std::uint8_t>;

struct ClientHello {
  std::string client_ephemeral_pub;  // empty when missing, not a text, or the payload is no object
};

struct ServerHello {
  std::string challenge;
  std::string server_ephemeral_pub;
  std::string session_token;
};

struct ChallengeResponse {
  std::string response;                  // empty when missing or not a text
  std::string preferred_cipher = "null";  // "null" when missing or not a text
};

// The provider accepted the client: the session id it gave (a text), and
// the cipher it chose ("null" when it gave no text).
struct VerifyAccepted {
  std::optional<std::string> session_id;
  std::string cipher;
};
// The provider refused: its "error" text, else "unknown".
struct VerifyRefused {
  std::string reason;
};
using VerifyOutcome = std::variant<VerifyAccepted, VerifyRefused>;

// A payload must be exactly one JSON value (blanks around it allowed); any
// value is accepted, and members are taken only from an object. What the
// read builds counts against `share`, if given, and past its budget the read
// fails (over_budget); the message then holds the charge of the texts it
// took, for as long as it is kept.
std::expected<Charged<ClientHello>, json::JsonError> read_client_hello(PayloadView payload,
                                                                       MessageGuard* share = nullptr);
std::expected<Charged<ChallengeResponse>, json::JsonError> read_challenge_response(PayloadView payload,
                                                                                   MessageGuard* share = nullptr);
std::size_t memory_held(const ClientHello& hello);
std::size_t memory_held(const ChallengeResponse& answer);

// The three texts of a zarn.server.create_session result (a non-object gives
// three empty texts).
ServerHello server_hello_from_result(const json::Json& result);
// Accepted only when the result is an object whose "verified" is true itself.
VerifyOutcome read_verify_result(const json::Json& result);

// Compact JSON, keys in byte order, no trailing newline.
std::string write_server_hello(const ServerHello& hello);
std::string write_handshake_complete(std::string_view cipher, std::string_view session_id);
std::string write_handshake_error(std::string_view reason);

// Params of the provider calls. The first carries the family seed: a secret
// that must never reach a log line or an error text.
json::Json create_session_params(std::string_view family_seed);
// The texts of `hello` and `answer` move into the params: the messages'
// charges count them while the provider answers.
json::Json verify_params(ClientHello& hello, ChallengeResponse& answer, std::string_view session_token);
json::Json negotiate_params(std::string_view cipher, std::string_view session_token);

}  // namespace corvelin::ipc::zarn
