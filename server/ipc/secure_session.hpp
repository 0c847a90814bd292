#pragma once
// The secure session's step on a connection, between protocol selection and
// JSON-RPC: a quarantined source is refused before the provider is asked;
// otherwise the handshake runs within its deadline (the services' settings), the session is
// registered and the connection gets its token. Bytes the client sent after
// its last handshake frame stay on the stream for what follows.
#include <cstdint>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// How the client began its handshake: announced with 0xEC 0x02/0x03, or
// unannounced with its first frame. Only an announced one records the
// connection's layer path with the core's threat detector.
enum class HandshakeStart : std::uint8_t { Signalled, Unsignalled };

// The context of an authenticated connection: `context` with the session's
// token, id and registration. Nothing when the connection must end: the
// source is quarantined (refused and audited as a quarantined request is),
// or the handshake failed or ran out of time (one WARN line naming `label`).
Task<std::optional<ConnectionContext>> open_secure_session(ConnectionStream& stream, ConnectionContext context,
                                                           const Services& services, const std::string& label,
                                                           HandshakeStart start);

}  // namespace corvelin::ipc
