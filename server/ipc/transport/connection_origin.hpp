#pragma once
// Where a connection comes from, as the transport reads it at accept and the
// method gate judges it. Kept apart from the connection context so that the
// transport can name it without seeing the security core.
#include <cstdint>
#include <string_view>

namespace corvelin::ipc {

// Unix: a Unix-domain connection; Loopback: a TCP peer in 127.0.0.0/8 or ::1;
// Remote: every other TCP peer, and one whose address cannot be read.
enum class ConnectionOrigin : std::uint8_t { Unix, Loopback, Remote };

// "Unix", "Loopback", "Remote": the display and debug text alike.
std::string_view origin_name(ConnectionOrigin origin);

}  // namespace corvelin::ipc
