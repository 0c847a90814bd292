/*
 * Reads a connection's first byte, and a type byte after 0xEC, and maps them onto
 * SelectedProtocol. 0xED and 0xEE, unknown type bytes and any failed read all give None. A first
 * byte that signals nothing is handed back to the stream, so the protocol that follows reads it as
 * its own first byte. answer_probe serves the Probe case with the fixed reply.
 */
#include "server/ipc/protocol_selection.hpp"

#include <optional>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc {

namespace {

constexpr std::uint8_t kQuenwire = 0xEC;
constexpr std::uint8_t kQuenwireMito = 0xED;
constexpr std::uint8_t kQuenwireNuclear = 0xEE;
constexpr std::uint8_t kNegotiationByte = 'P';
constexpr std::uint8_t kJsonObjectByte = '{';

// One byte, or the DEBUG line and nothing when it cannot be read.
Task<std::optional<std::uint8_t>> read_signal_byte(ConnectionStream& stream, const std::string& label) {
  std::uint8_t byte = 0;
  // async_read waits for exactly one byte; a peer that closes before sending it comes back as eof
  // and is logged as an early eof.
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), use_tuple);
  if (!ec) co_return byte;
  const IoError error = ec == asio::error::eof ? IoError::custom(IoError::Kind::UnexpectedEof, "early eof")
                                               : IoError::from_error_code(ec);
  LOG_DEBUG(kTransportTarget, "{}: failed to read signal: {}", label, error.display());
  co_return std::nullopt;
}

SelectedProtocol protocol_of_type(std::uint8_t type) {
  // Types 0x02 and 0x03 both give SecureSession; any other type, e.g. 0x04, gives None with a WARN
  // line.
  switch (type) {
    case 0x00:
      return SelectedProtocol::Probe;
    case 0x01:
      return SelectedProtocol::JsonRpc;
    case 0x02:
    case 0x03:
      return SelectedProtocol::SecureSession;
    default:
      LOG_WARN_LIMITED(kTransportTarget, "Unknown Quenwire protocol type 0x{:02x}", type);
      return SelectedProtocol::None;
  }
}

// The protocol of a first byte other than 0xEC (which needs the type byte).
// An unsignalled byte belongs to what follows and goes back to the stream.
SelectedProtocol protocol_of_first(std::uint8_t first, ConnectionStream& stream) {
  // Refused at once: no type byte is read and nothing is handed back.
  if (first == kQuenwireMito || first == kQuenwireNuclear) {
    LOG_WARN_LIMITED(kTransportTarget, "Quenwire tier {} not yet implemented — rejecting",
                     first == kQuenwireMito ? "mito (0xED)" : "nuclear (0xEE)");
    return SelectedProtocol::None;
  }
  // The "P" is not handed back: the negotiation reads the line after it and puts the "P" back
  // itself.
  if (first == kNegotiationByte) {
    LOG_DEBUG(kTransportTarget, "G65 protocol negotiation candidate (first byte 'P')");
    return SelectedProtocol::Negotiation;
  }
  LOG_WARN_LIMITED(kTransportTarget, "DEPRECATED: unsignalled connection (first byte 0x{:02x})", first);
  const char byte = static_cast<char>(first);
  // The first byte of a connection: within its allowance, never refused.
  if (!stream.hand_back(std::string_view(&byte, 1))) return SelectedProtocol::None;
  // Only "{" counts as unsignalled JSON-RPC; every other byte is taken as the start of a handshake
  // frame.
  return first == kJsonObjectByte ? SelectedProtocol::UnsignalledJsonRpc : SelectedProtocol::UnsignalledHandshake;
}

}  // namespace

Task<SelectedProtocol> select_protocol(ConnectionStream& stream, const std::string& label) {
  const auto first = co_await read_signal_byte(stream, label);
  if (!first) co_return SelectedProtocol::None;
  // Only 0xEC leads to a second read.
  if (*first != kQuenwire) co_return protocol_of_first(*first, stream);
  const auto type = co_await read_signal_byte(stream, label);
  if (!type) co_return SelectedProtocol::None;
  co_return protocol_of_type(*type);
}

Task<void> answer_probe(ConnectionStream& stream, const std::string& label) {
  LOG_DEBUG(kTransportTarget, "Quenwire probe from {}", label);
  // A failed write is only logged; the task still returns normally.
  if (const std::error_code ec = co_await stream.write_all(kProbeReply)) {
    LOG_DEBUG(kTransportTarget, "Probe response write failed: {}", IoError::from_error_code(ec).display());
  }
}

}  // namespace corvelin::ipc
