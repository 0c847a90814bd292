#pragma once
// What a connection speaks, told by its first byte (and, after 0xEC, the
// type byte): the liveness probe, JSON-RPC, the one-line negotiation, a
// secure session or a refusal. Selection only reads and classifies, with its
// log lines; it serves nothing but the probe's fixed answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

enum class SelectedProtocol : std::uint8_t {
  // 0xEC 0x00: answered with kProbeReply.
  Probe,
  // 0xEC 0x01.
  JsonRpc,
  // 0xEC 0x02 or 0xEC 0x03: the handshake, announced.
  SecureSession,
  // "P": the negotiation line follows.
  Negotiation,
  // "{", handed back to the stream: the first request has begun.
  UnsignalledJsonRpc,
  // Any other byte, handed back to the stream: the first byte of the length
  // of an unannounced handshake's first frame.
  UnsignalledHandshake,
  // An unknown type byte, the tiers not implemented, or a signal that never
  // arrived: nothing is served.
  None,
};

// The liveness probe's answer, line feed included (39 bytes).
inline constexpr std::string_view kProbeReply = "{\"vantyl\":\"corvelin\",\"status\":\"alive\"}\n";

// Reads the signal and classifies it; `label` names the peer in the log
// lines. A refused signal gets its WARN line, one that cannot be read its
// DEBUG line.
Task<SelectedProtocol> select_protocol(ConnectionStream& stream, const std::string& label);

// Writes kProbeReply; a failed write is logged at DEBUG and ends nothing else.
Task<void> answer_probe(ConnectionStream& stream, const std::string& label);

}  // namespace corvelin::ipc
