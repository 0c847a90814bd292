#include "server/ipc/transport/peer.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvelin::ipc {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// A remote peer's source is its label without the "TCP " prefix, and a missing endpoint reads as
// "unknown". A loopback peer has no source at all.
TEST(PeerTest, ATcpPeerIsLoopbackOnlyFrom127Slash8OrExactlyColonColon1) {
  const struct {
    std::optional<tcp::endpoint> address;
    ConnectionOrigin origin;
    std::optional<std::string> source;
    std::string label;
  } cases[] = {
      {tcp::endpoint(make_address("127.0.0.1"), 40522), ConnectionOrigin::Loopback, std::nullopt,
       "TCP 127.0.0.1:40522"},
      {tcp::endpoint(make_address("127.255.0.2"), 1), ConnectionOrigin::Loopback, std::nullopt, "TCP 127.255.0.2:1"},
      {tcp::endpoint(make_address("::1"), 40522), ConnectionOrigin::Loopback, std::nullopt, "TCP [::1]:40522"},
      {tcp::endpoint(make_address("::ffff:127.0.0.1"), 40522), ConnectionOrigin::Remote, "[::ffff:127.0.0.1]:40522",
       "TCP [::ffff:127.0.0.1]:40522"},
      {tcp::endpoint(make_address("128.0.0.1"), 80), ConnectionOrigin::Remote, "128.0.0.1:80", "TCP 128.0.0.1:80"},
      {tcp::endpoint(make_address("192.0.2.7"), 40522), ConnectionOrigin::Remote, "192.0.2.7:40522",
       "TCP 192.0.2.7:40522"},
      {tcp::endpoint(make_address("2001:db8::7"), 40522), ConnectionOrigin::Remote, "[2001:db8::7]:40522",
       "TCP [2001:db8::7]:40522"},
      {tcp::endpoint(make_address("::"), 9), ConnectionOrigin::Remote, "[::]:9", "TCP [::]:9"},
      {std::nullopt, ConnectionOrigin::Remote, "unknown", "TCP unknown"},
  };
  for (const auto& c : cases) {
    // The label names the case in any failure message, so a mismatch shows which endpoint broke.
    SCOPED_TRACE(c.label);
    const Peer peer = tcp_peer(c.address);
    EXPECT_EQ(peer.origin, c.origin);
    EXPECT_EQ(peer.source, c.source);
    EXPECT_EQ(peer.label, c.label);
  }
  // A Unix-socket peer has its own origin, no source and the fixed label "UDS", whatever the TCP
  // table holds.
  const Peer local = unix_peer();
  EXPECT_EQ(local.origin, ConnectionOrigin::Unix);
  EXPECT_EQ(local.source, std::nullopt);
  EXPECT_EQ(local.label, "UDS");
}

// Only a run of two or more zero groups becomes "::", and of two equal runs the first is
// shortened, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. The mapped form keeps its dotted
// quad while ::102:304 stays in hex.
TEST(PeerTest, WritesAddressesInTheirUsualShortestForm) {
  const struct {
    tcp::endpoint endpoint;
    std::string text;
  } cases[] = {
      {{make_address("192.0.2.7"), 40522}, "192.0.2.7:40522"},
      {{make_address("2001:db8::7"), 40522}, "[2001:db8::7]:40522"},
      {{make_address("2001:db8:0:0:1:0:0:1"), 1}, "[2001:db8::1:0:0:1]:1"},
      {{make_address("1:0:2:3:4:5:6:7"), 1}, "[1:0:2:3:4:5:6:7]:1"},
      {{make_address("1::"), 1}, "[1::]:1"},
      {{make_address("::"), 0}, "[::]:0"},
      {{make_address("::1"), 9750}, "[::1]:9750"},
      {{make_address("::ffff:127.0.0.1"), 2}, "[::ffff:127.0.0.1]:2"},
      {{make_address("::102:304"), 3}, "[::102:304]:3"},
      {{asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 2), 80}, "[fe80::1%2]:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_address_text(c.endpoint), c.text);
}

}  // namespace
}  // namespace corvelin::ipc
