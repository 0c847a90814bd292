#pragma once
// Length-prefixed frames as a test's peer writes and reads them: a 4-byte
// big-endian length, then the payload.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/socket_peer.hpp"

namespace corvelin::ipc::testing {

inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(payload);
}

// One frame's payload, or nothing when the connection closed first.
inline std::optional<std::string> read_frame_from(SocketPeer& peer) {
  std::string header(4, '\0');
  if (::recv(peer.fd(), header.data(), 4, MSG_WAITALL) != 4) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : header) n = (n << 8) | static_cast<std::uint8_t>(c);
  std::string payload(n, '\0');
  if (n > 0 && ::recv(peer.fd(), payload.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return std::nullopt;
  return payload;
}

}  // namespace corvelin::ipc::testing
