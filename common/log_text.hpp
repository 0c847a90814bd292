#pragma once
// Texts that came from a peer (a provider's session id, a sibling's error
// message, a client's method name) go into log lines through this helper:
// whole up to a bound, else their head and the full length. A peer that sends
// megabytes must not turn each of our lines into megabytes. Audit entries and
// replies keep the values whole; only log lines are capped.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvelin::log {

// The most bytes of a peer's text that one log line carries.
inline constexpr std::size_t kPeerTextLimit = 256;

// The text whole when it has at most `limit` bytes; else its first bytes up
// to `limit`, cut back to the start of a UTF-8 sequence, followed by
// "… (cut, <full length> bytes)".
std::string capped_text(std::string_view text, std::size_t limit = kPeerTextLimit);

// A peer's text as a log argument or field value: formats as capped_text
// would, without copying a short text first.
struct PeerText {
  std::string_view text;
};
inline PeerText peer_text(std::string_view text) { return PeerText{text}; }

}  // namespace corvelin::log

template <>
struct fmt::formatter<corvelin::log::PeerText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvelin::log::PeerText& peer, Context& ctx) const {
    if (peer.text.size() <= corvelin::log::kPeerTextLimit) {
      return fmt::formatter<std::string_view>::format(peer.text, ctx);
    }
    const std::string capped = corvelin::log::capped_text(peer.text);
    return fmt::formatter<std::string_view>::format(capped, ctx);
  }
};
