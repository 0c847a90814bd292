/*
 * Builds the Peer record for an accepted connection and the text form of TCP socket addresses.
 * read_tcp_peer asks the socket for its peer with getpeername, tcp_endpoint_of turns the raw
 * address into an endpoint, and tcp_peer sorts it into Loopback or Remote and labels it with
 * socket_address_text. IPv6 text comes from ipv6_text here, not from the library. A failed lookup
 * or an unknown address family gives the Remote "unknown" record, never an error.
 */
#include "server/ipc/transport/peer.hpp"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace corvelin::ipc {

namespace {

std::string ipv6_text(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  // A v4-mapped address keeps its last four bytes as a dotted quad, e.g. ::ffff:127.0.0.1.
  if (address.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  std::array<unsigned, 8> segments{};
  // Each segment is two big-endian bytes: 0x20 then 0x01 give 0x2001.
  for (std::size_t i = 0; i < segments.size(); ++i) segments[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of zero segments, if longer than one, becomes "::".
  std::size_t best_start = 0, best_len = 0;
  // A run replaces the best only when strictly longer, so ties keep the first. For
  // 2001:db8:0:0:1:0:0:7 the runs at 2 and 5 both have length 2, and the result is
  // 2001:db8::1:0:0:7.
  for (std::size_t i = 0; i < segments.size();) {
    std::size_t j = i;
    while (j < segments.size() && segments[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += fmt::format("{}{:x}", i == from ? "" : ":", segments[i]);
    return out;
  };
  // A lone zero segment stays "0" and is not compressed. The all-zero address gives "" + "::" + ""
  // = "::".
  if (best_len < 2) return join(0, segments.size());
  // For 2001:db8:0:0:0:0:0:7, best_start is 2 and best_len is 5, giving "2001:db8" + "::" + "7".
  return join(0, best_start) + "::" + join(best_start + best_len, segments.size());
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6().to_bytes() == asio::ip::address_v6::loopback().to_bytes();
}

}  // namespace

Peer unix_peer() { return Peer{ConnectionOrigin::Unix, std::nullopt, "UDS"}; }

Peer tcp_peer(const std::optional<asio::ip::tcp::endpoint>& address) {
  if (!address) return Peer{ConnectionOrigin::Remote, "unknown", "TCP unknown"};
  std::string text = socket_address_text(*address);
  std::string label = "TCP " + text;
  if (is_loopback(address->address())) return Peer{ConnectionOrigin::Loopback, std::nullopt, std::move(label)};
  return Peer{ConnectionOrigin::Remote, std::move(text), std::move(label)};
}

Peer read_tcp_peer(int fd) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  // A socket that cannot report its peer is treated as an unknown remote.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return tcp_peer(std::nullopt);
  return tcp_peer(tcp_endpoint_of(storage));
}

std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in;
    // The family-specific struct is copied out of the storage rather than reinterpreted in place.
    // The port is converted from network byte order.
    std::memcpy(&in, &storage, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &storage, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    // The scope id is carried along so that a link-local address keeps its zone in the text.
    return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
  }
  return std::nullopt;
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
  const auto v6 = address.to_v6();
  // A nonzero scope goes inside the brackets: fe80::1 with scope 2 on port 80 gives
  // [fe80::1%2]:80.
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", ipv6_text(v6), v6.scope_id(), endpoint.port());
  return fmt::format("[{}]:{}", ipv6_text(v6), endpoint.port());
}

}  // namespace corvelin::ipc
