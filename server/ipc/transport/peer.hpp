#pragma once
// Who is at the other end of a connection, read from the socket once, when
// it is accepted: every later step (the log label, the origin and source the
// dispatcher checks) uses this one record, so a peer that leaves in between
// cannot be named one way in the log and another way in a decision.
#include <sys/socket.h>

#include <optional>
#include <string>

#include "common/asio.hpp"
#include "server/ipc/transport/connection_origin.hpp"

namespace corvelin::ipc {

struct Peer {
  ConnectionOrigin origin = ConnectionOrigin::Unix;
  // A remote TCP peer's "ip:port", "unknown" when its address could not be
  // read; absent for Unix and loopback peers.
  std::optional<std::string> source;
  // How log lines name the connection: "UDS", "TCP <ip:port>", "TCP unknown".
  std::string label;
};

// A connection accepted on the Unix socket.
Peer unix_peer();

// A TCP connection from its peer's address (nothing when it could not be
// read): Loopback without a source for 127.0.0.0/8 and exactly ::1; Remote
// with "ip:port" otherwise, or "unknown".
Peer tcp_peer(const std::optional<asio::ip::tcp::endpoint>& address);

// The peer of an accepted TCP socket, asked of the socket.
Peer read_tcp_peer(int fd);

// An IPv4 or IPv6 socket address as a TCP endpoint; nothing for other families.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const sockaddr_storage& storage);

// A socket address in its usual text form: 192.0.2.7:40522, [2001:db8::7]:40522,
// [fe80::1%2]:80, [::ffff:127.0.0.1]:40522 (IPv6 in the shortest form).
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvelin::ipc
