#pragma once
// The client's side of sealed frames, for tests: fixed session keys, a
// request sealed with the client-to-server key and framed, and a reply frame
// opened with the server-to-client key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/ipc/zarn/keys.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"
#include "support/frame_bytes.hpp"
#include "support/socket_peer.hpp"

namespace corvelin::ipc::testing {

inline zarn::SessionKeys test_keys() {
  zarn::SessionKeys keys;
  for (std::size_t i = 0; i < keys.bytes.size(); ++i) keys.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return keys;
}

// What the client sends: sealed with the client-to-server key.
inline std::string client_payload(std::string_view text) {
  const auto keys = test_keys();
  auto sealed = zarn::seal_frame(keys.client_to_server(),
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(sealed.has_value());
  return std::string(sealed->begin(), sealed->end());
}
inline std::string client_frame(std::string_view text) { return frame(client_payload(text)); }

// One sealed reply frame, opened with the server-to-client key.
inline std::optional<std::string> read_sealed(SocketPeer& peer) {
  const auto payload = read_frame_from(peer);
  if (!payload) return std::nullopt;
  const auto keys = test_keys();
  auto opened = zarn::open_frame(keys.server_to_client(),
                                 {reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()});
  if (!opened) return "<" + opened.error().display() + ">";
  return std::string(opened->begin(), opened->end());
}

}  // namespace corvelin::ipc::testing
