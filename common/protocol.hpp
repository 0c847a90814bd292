#pragma once
// Names of the wire protocols this service speaks, fixed in one place so the
// negotiation, the identity answers and the socket file names always agree.
#include <string_view>

namespace corvelin {

// JSON-RPC as the identity answers' protocol list names it.
inline constexpr std::string_view JSONRPC_PROTOCOL_NAME = "jsonrpc-2.0";

// The binary RPC protocol: its word in the one-line negotiation, in the
// identity answers' protocol list and in the socket file "<stem>.binrpc.sock".
inline constexpr std::string_view BINARY_PROTOCOL_NAME = "binrpc";

}  // namespace corvelin
