#pragma once
// The server side of the secure-session handshake over frame payloads: read
// ClientHello, create the session at the provider, send ServerHello, read the
// ChallengeResponse, have the provider verify it, tell the provider the
// cipher, derive the handshake key, have the caller register the session,
// send HandshakeComplete. Frames, provider calls and the registration come
// in as callables, so the connection's framing (or a test's in-memory frames
// and fake provider) plug in unchanged. It keeps no state after it returns;
// the caller bounds it with its deadline and closes the connection on any
// failure.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "server/ipc/transport/transport_error.hpp"
#include "common/charged_value.hpp"
#include "common/message_budget.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "server/ipc/zarn/provider.hpp"

namespace corvelin::ipc::zarn {

using Payload = std::vector<std::uint8_t>;

// Reads the payload of one frame from the connection (its FrameBuffer with the
// 16 MiB limit), or the I/O error: a copy, charged against the connection's
// share for as long as it is held.
using ReadFramePayload = std::function<Task<std::expected<Charged<Payload>, IoError>>()>;
// Writes one frame carrying the payload (write_frame), or the I/O error.
using WriteFramePayload = std::function<Task<std::expected<void, IoError>>(Payload)>;

// Makes the verified session known to the server before the client is told
// the handshake is complete: a client that has read "complete" may use the
// session at once, on this connection or another.
using RegisterSession =
    std::function<Task<void>(const std::string& session_id, const std::optional<HandshakeKey>& handshake_key)>;

struct HandshakeOutcome {
  std::string session_id;
  std::optional<HandshakeKey> handshake_key;  // absent without a usable FAMILY_SEED
};

// Failures: Handshake("read ClientHello: ..."), ("parse ClientHello: ..."),
// ("write ServerHello: ..."), ("read ChallengeResponse: ..."),
// ("parse ChallengeResponse: ..."), ("verify failed: <reason>") after a
// HandshakeError frame, ("write Complete: ..."); a failed create-session or
// verify call comes back as its Provider error. A failed negotiate notice is
// only logged. FAMILY_SEED is read once a handshake, for the create-session
// call, and the key is derived from that value; it never appears in a log
// line or an error. Each frame read is let go once it is parsed, before the
// provider is asked.
//
// What the two parses build, and the texts kept of them until the provider
// has verified them, count against `share` (none: nothing is counted), past
// whose budget a parse fails. `register_session` (none: nothing registered)
// runs once verify has accepted, before HandshakeComplete is written; if the
// handshake fails or is abandoned after it, undoing the registration is the
// caller's.
Task<std::expected<HandshakeOutcome, TransportError>> server_handshake(ReadFramePayload read_frame,
                                                                       WriteFramePayload write_frame,
                                                                       ProviderCall provider,
                                                                       MessageGuard* share = nullptr,
                                                                       RegisterSession register_session = nullptr);

}  // namespace corvelin::ipc::zarn
