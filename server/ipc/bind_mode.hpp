#pragma once
// Which listeners the server opens: the Unix socket, the TCP port, or both.
// Shared by the command line, which reads it, and the IPC server, which acts
// on it.
#include <cstdint>

namespace corvelin::server {

enum class BindMode : std::uint8_t { UdsOnly, TcpOnly, Fallback };

// Whether the mode opens a TCP listener, and whether it opens the Unix socket
// (with its link and socket files).
constexpr bool binds_tcp(BindMode mode) { return mode != BindMode::UdsOnly; }
constexpr bool binds_unix(BindMode mode) { return mode != BindMode::TcpOnly; }

}  // namespace corvelin::server
