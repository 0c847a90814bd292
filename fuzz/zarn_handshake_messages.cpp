// Secure-session handshake messages: any payload either fails to parse with
// a message, or yields texts that our replies carry back verbatim as JSON we
// can read again; a provider result of any shape gives a verdict.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_read.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/zarn/handshake_messages.hpp"

namespace {

using namespace corvelin;
using namespace corvelin::ipc::zarn;

// A written message reads back as an object holding `value` under `key`.
void check_round_trip(const std::string& written, std::string_view key, const std::string& value) {
  auto back = json::parse_strict(written);
  FUZZ_CHECK(back && (*back)->is_object());
  FUZZ_CHECK((**back)[std::string(key)].get<std::string>() == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);

  auto hello = read_client_hello(payload);
  auto answer = read_challenge_response(payload);
  FUZZ_CHECK(hello.has_value() == answer.has_value());
  if (!hello) {
    FUZZ_CHECK(!hello.error().message.empty());
    return 0;
  }
  const ClientHello& h = **hello;
  const ChallengeResponse& a = **answer;
  const ServerHello echoed{h.client_ephemeral_pub, a.response, a.preferred_cipher};
  const std::string server_hello = write_server_hello(echoed);
  check_round_trip(server_hello, "challenge", echoed.challenge);
  check_round_trip(server_hello, "session_token", echoed.session_token);
  check_round_trip(write_handshake_error(a.response), "reason", a.response);
  check_round_trip(write_handshake_complete(a.preferred_cipher, h.client_ephemeral_pub), "session_id",
                   h.client_ephemeral_pub);

  // The same payload as a provider result.
  auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(value.has_value());
  const ServerHello from_result = server_hello_from_result(**value);
  FUZZ_CHECK(!(*value)->is_object() || !(*value)->contains("session_token") || !(**value)["session_token"].is_string() ||
             from_result.session_token == (**value)["session_token"].get<std::string>());
  const VerifyOutcome verdict = read_verify_result(**value);
  const bool accepted = std::holds_alternative<VerifyAccepted>(verdict);
  FUZZ_CHECK(accepted == ((*value)->is_object() && (*value)->contains("verified") && (**value)["verified"] == true));
  if (!accepted) FUZZ_CHECK(!std::get<VerifyRefused>(verdict).reason.empty() || (*value)->is_object());
  return 0;
}
