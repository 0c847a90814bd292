/*
 * Converts between handshake frame payloads, provider results and the JSON objects the handshake
 * sends. The readers parse a payload strictly and charge what the parse allocates to a
 * ValueCharge. They move the wanted texts out of the parsed value and return them wrapped with
 * that charge, with fallbacks for missing members. The result readers copy texts from provider
 * replies. The writers and the params builders produce the outgoing objects, and verify_params
 * moves the messages' texts so their charges still describe them.
 */
#include "server/ipc/zarn/handshake_messages.hpp"

#include <utility>

#include "common/json_dismantle.hpp"
#include "common/json_read.hpp"

namespace corvelin::ipc::zarn {
namespace {

using json::Json;

std::expected<json::Owned, json::JsonError> parse_payload(PayloadView payload, ValueCharge& charge) {
  // The bytes are viewed as characters without a copy. A repeated key fails the parse instead of
  // one value being kept.
  return json::parse_strict(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                            json::DuplicateKeys::Refuse, &charge);
}

// The member's text, moved out, when `v` is an object holding a text under `key`.
std::optional<std::string> take_text_member(Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  // Moving rather than copying lets the bytes already counted by the charge pass to the message
  // without being allocated twice.
  return std::move(it->get_ref<Json::string_t&>());
}

// The message read from a payload by `take`, which moves its texts out of
// the parsed value; the value goes (without allocating, however it goes),
// and the message keeps the charge of what it took.
template <class Message, class Take>
std::expected<Charged<Message>, json::JsonError> read_message(PayloadView payload, MessageGuard* share, Take take) {
  // The charge is created before the parse and outlives the parsed value, so it remains with the
  // message for the texts taken out of it.
  ValueCharge charge(share);
  Message out;
  {
    auto value = parse_payload(payload, charge);
    if (!value) return std::unexpected(std::move(value.error()));
    // take gets a mutable reference so it can move texts out. Whatever it leaves behind is freed
    // when the braces close.
    take(**value, out);
  }
  return Charged<Message>(std::move(out), std::move(charge));
}

// The member's text when `v` is an object holding a text under `key`.
std::optional<std::string> text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  // Copies, because the provider result is const and stays with the caller.
  return it->get<std::string>();
}

}  // namespace

std::expected<Charged<ClientHello>, json::JsonError> read_client_hello(PayloadView payload, MessageGuard* share) {
  return read_message<ClientHello>(payload, share, [](Json& value, ClientHello& out) {
    // A missing member, a non-text member or a payload that is not an object all give an empty
    // text, not an error.
    out.client_ephemeral_pub = take_text_member(value, "client_ephemeral_pub").value_or("");
  });
}

std::expected<Charged<ChallengeResponse>, json::JsonError> read_challenge_response(PayloadView payload,
                                                                                   MessageGuard* share) {
  return read_message<ChallengeResponse>(payload, share, [](Json& value, ChallengeResponse& out) {
    out.response = take_text_member(value, "response").value_or("");
    // A missing or non-text cipher falls back to "null", the same value as the struct's default.
    out.preferred_cipher = take_text_member(value, "preferred_cipher").value_or("null");
  });
}

std::size_t memory_held(const ClientHello& hello) { return corvelin::memory_held(hello.client_ephemeral_pub); }
std::size_t memory_held(const ChallengeResponse& answer) {
  return corvelin::memory_held(answer.response) + corvelin::memory_held(answer.preferred_cipher);
}

ServerHello server_hello_from_result(const Json& result) {
  return ServerHello{text_member(result, "challenge").value_or(""),
                     text_member(result, "server_ephemeral_pub").value_or(""),
                     text_member(result, "session_token").value_or("")};
}

VerifyOutcome read_verify_result(const Json& result) {
  // Only a JSON boolean true is accepted, so "verified": "true" or "verified": 1 is a refusal.
  const bool verified = result.is_object() && result.contains("verified") && result["verified"].is_boolean() &&
                        result["verified"].get<bool>();
  if (!verified) return VerifyRefused{text_member(result, "error").value_or("unknown")};
  // A session_id that is not a text stays absent. The handshake then uses the session token as the
  // session id.
  return VerifyAccepted{text_member(result, "session_id"), text_member(result, "cipher").value_or("null")};
}

std::string write_server_hello(const ServerHello& hello) {
  Json out = Json::object();
  out["challenge"] = hello.challenge;
  out["server_ephemeral_pub"] = hello.server_ephemeral_pub;
  out["session_token"] = hello.session_token;
  return json::to_compact(out);
}

std::string write_handshake_complete(std::string_view cipher, std::string_view session_id) {
  Json out = Json::object();
  out["cipher"] = cipher;
  out["session_id"] = session_id;
  out["status"] = "complete";
  return json::to_compact(out);
}

std::string write_handshake_error(std::string_view reason) {
  Json out = Json::object();
  // The error code is fixed, and the provider's reason is passed through as given.
  out["error"] = "handshake_failed";
  out["reason"] = reason;
  return json::to_compact(out);
}

Json create_session_params(std::string_view family_seed) {
  Json out = Json::object();
  out["family_seed"] = family_seed;
  return out;
}

Json verify_params(ClientHello& hello, ChallengeResponse& answer, std::string_view session_token) {
  Json out = Json::object();
  // After this call the texts in hello and answer are moved-from, so a second call would not send
  // the same values.
  out["client_ephemeral_pub"] = std::move(hello.client_ephemeral_pub);
  out["preferred_cipher"] = std::move(answer.preferred_cipher);
  out["response"] = std::move(answer.response);
  out["session_token"] = session_token;
  return out;
}

Json negotiate_params(std::string_view cipher, std::string_view session_token) {
  Json out = Json::object();
  out["cipher"] = cipher;
  out["session_token"] = session_token;
  return out;
}

}  // namespace corvelin::ipc::zarn
