#pragma once
// The one-line protocol negotiation of a connection whose first byte is "P":
// the client offers protocols by name on one line, the server answers with
// the one it picked, and any failure to agree leaves the connection speaking
// JSON-RPC. The offer must arrive within 100 ms and hold at most 8 KiB.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

enum class ProtocolKind : std::uint8_t { JsonRpc = 0, BinaryRpc = 1 };

// "jsonrpc", or the binary protocol's name.
std::string_view protocol_kind_name(ProtocolKind kind);

// What the server speaks, in its own order; the client's order decides.
inline constexpr std::array kServerProtocols{ProtocolKind::BinaryRpc, ProtocolKind::JsonRpc};

// The start of an offer line, compared byte for byte.
inline constexpr std::string_view kProtocolsPrefix = "PROTOCOLS: ";

// How long the offer line may take, from the start of its reading, and how
// long it may be (the "P" and the line end not counted).
inline constexpr std::chrono::milliseconds kNegotiationDeadline{100};
inline constexpr std::size_t kMaxNegotiationLineBytes = 8192;

// The known protocols named in an offer list (the text after the prefix), in
// the offer's order: pieces between commas, trimmed and lower-cased (ASCII);
// empty pieces and unknown names are skipped.
std::vector<ProtocolKind> parse_protocol_list(std::string_view list);

// The first offered kind the server speaks; JsonRpc when none is.
ProtocolKind choose_protocol(const std::vector<ProtocolKind>& offered);

// "PROTOCOL: <name>\n".
std::string format_protocol_reply(ProtocolKind kind);

// Reads the offer line after the "P" (already consumed), bounded by the
// deadline, answers it and logs the outcome. Returns the protocol the
// connection goes on in: the chosen one once its answer is written, JsonRpc
// for every failure to agree; nothing when the connection must close (the
// line was too long, or the input ended). Bytes read past a line that was
// read whole go back to the stream, for the protocol that follows; those
// read with a line that timed out or was not valid UTF-8 are dropped.
Task<std::optional<ProtocolKind>> negotiate_protocol_line(ConnectionStream& stream);

}  // namespace corvelin::ipc
