#include "server/ipc/zarn/handshake.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "server/ipc/zarn/handshake_messages.hpp"

namespace corvelin::ipc::zarn {
namespace {

std::unexpected<TransportError> failed(std::string_view step, const std::string& why) {
  return std::unexpected(TransportError::handshake(fmt::format("{}: {}", step, why)));
}

Payload payload_of(std::string text) { return Payload(text.begin(), text.end()); }

// The next frame, read into one message; the frame goes before this
// returns, so nothing of it is held while the provider is asked.
template <class Message>
Task<std::expected<Charged<Message>, TransportError>> read_message(
    const ReadFramePayload& read_frame, std::string_view name,
    std::expected<Charged<Message>, json::JsonError> (*parse)(PayloadView, MessageGuard*), MessageGuard* share) {
  auto frame = co_await read_frame();
  if (!frame) co_return failed(fmt::format("read {}", name), frame.error().display());
  auto read = parse(**frame, share);
  if (!read) co_return failed(fmt::format("parse {}", name), read.error().display());
  co_return std::move(*read);
}

}  // namespace

Task<std::expected<HandshakeOutcome, TransportError>> server_handshake(ReadFramePayload read_frame,
                                                                       WriteFramePayload write_frame,
                                                                       ProviderCall provider,
                                                                       MessageGuard* share,
                                                                       RegisterSession register_session) {
  auto hello = co_await read_message(read_frame, "ClientHello", &read_client_hello, share);
  if (!hello) co_return std::unexpected(std::move(hello.error()));

  // Only FAMILY_SEED, untrimmed: this is the provider's view of the family,
  // not the outbound client's seed rule. Read once: the handshake key comes
  // from the same value the provider was given.
  const std::optional<std::string> family_seed = env::var("FAMILY_SEED");
  json::Json create_params = create_session_params(family_seed.value_or(""));
  auto created = co_await provider("zarn.server.create_session", std::move(create_params), nullptr);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const ServerHello server_hello = server_hello_from_result(*created);

  if (auto w = co_await write_frame(payload_of(write_server_hello(server_hello))); !w) {
    co_return failed("write ServerHello", w.error().display());
  }

  auto answer = co_await read_message(read_frame, "ChallengeResponse", &read_challenge_response, share);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // The texts move into the call; the two messages' charges count them
  // until the handshake ends.
  json::Json verify = verify_params(**hello, **answer, server_hello.session_token);
  auto verified = co_await provider("zarn.server.verify", std::move(verify), share);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  const VerifyOutcome outcome = read_verify_result(*verified);
  if (const auto* refused = std::get_if<VerifyRefused>(&outcome)) {
    if (auto w = co_await write_frame(payload_of(write_handshake_error(refused->reason))); !w) {
      LOG_WARN(kZarnTarget, "failed to send handshake error frame to peer: {}", w.error().display());
    }
    co_return failed("verify failed", refused->reason);
  }
  const auto& accepted = std::get<VerifyAccepted>(outcome);

  // Only a notice: the session stands whatever the provider answers.
  json::Json notice = negotiate_params(accepted.cipher, server_hello.session_token);
  auto noticed = co_await provider("zarn.server.negotiate", std::move(notice), nullptr);
  if (!noticed) LOG_WARN(kZarnTarget, "zarn.server.negotiate call to provider failed: {}",
                         log::peer_text(noticed.error().display()));

  std::string session_id = accepted.session_id.value_or(server_hello.session_token);
  auto key = derive_handshake_key(family_seed);
  if (register_session) co_await register_session(session_id, key);
  if (auto w = co_await write_frame(payload_of(write_handshake_complete(accepted.cipher, session_id))); !w) {
    if (key) crypto::wipe(*key);
    co_return failed("write Complete", w.error().display());
  }
  LOG_INFO_F(kZarnTarget, log::fields(log::display("session_id", log::peer_text(session_id))),
             "ZARN handshake complete");
  if (key) {
    LOG_DEBUG_F(kZarnTarget, log::fields(log::display("session_id", log::peer_text(session_id))),
                "Handshake key derived — Phase 3 encryption available");
  }
  HandshakeOutcome done{std::move(session_id), key};
  if (key) crypto::wipe(*key);  // the caller's copy is the one that lives on
  co_return done;
}

}  // namespace corvelin::ipc::zarn
