#pragma once
// The client side of the newline ZARN handshake: proves to a sibling service
// that we hold the family seed (challenge and HMAC-SHA256 response) on a
// freshly opened connection, before any request. Also the two environment
// rules that decide whether a call runs it: the family seed and strict mode.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/io_error.hpp"

namespace corvelin::integrations {

// Longest line, newline excluded, that we read from a peer: a peer that
// never ends its line must not exhaust our memory.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// A connection as the handshake and the outbound client use it.
class LineStream {
 public:
  virtual ~LineStream() = default;
  // Writes every byte; a peer that accepts zero bytes is an error.
  virtual Task<std::expected<void, IoError>> write_all(std::string bytes) = 0;
  // One line through a fresh 8 KiB reader, without its "\n" and a "\r"
  // before it: up to the line feed, or up to the end of input (empty there).
  // Bytes read past the line are dropped.
  // Fails on bytes that are not UTF-8 and on a line longer than
  // kMaxLineBytes ("<what> line exceeds 16777216 bytes").
  virtual Task<std::expected<std::string, IoError>> read_line(std::string_view what) = 0;
};

class ZarnClientError {
 public:
  enum class Kind { NoFamilySeed, Io, Rejected, Malformed, Hmac };

  static ZarnClientError no_family_seed() { return ZarnClientError(Kind::NoFamilySeed, {}); }
  static ZarnClientError io(IoError error);
  static ZarnClientError rejected(std::string reason) { return ZarnClientError(Kind::Rejected, std::move(reason)); }
  static ZarnClientError malformed(std::string text) { return ZarnClientError(Kind::Malformed, std::move(text)); }
  static ZarnClientError hmac() { return ZarnClientError(Kind::Hmac, {}); }

  Kind kind() const { return kind_; }
  // The reason of Rejected, the text of Malformed; empty otherwise.
  const std::string& text() const { return text_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "FAMILY_SEED not available — cannot perform ZARN handshake",
  // "I/O error during ZARN handshake: {}", "Server rejected handshake: {}",
  // "Malformed server response: {}", "HMAC computation failed".
  std::string display() const;
  // NoFamilySeed, Io(<io debug>), Rejected("..."), Malformed("..."), Hmac.
  std::string debug() const;

 private:
  ZarnClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

struct HandshakeResult {
  std::string session_id;
  std::string cipher;
};

// The first of ZARN_FAMILY_SEED, FAMILY_SEED, TESSALINE_FAMILY_SEED that is
// set (and UTF-8), trimmed; nothing when that is blank or none is set.
std::optional<std::string> resolve_family_seed();

// VARNHOLD_UDS_REQUIRE_ZARN when set, else ZARN_STRICT_MODE: on exactly when
// the value, trimmed, is "1".
bool strict_mode();

// Runs the four-line handshake on `stream`: ClientHello, ServerHello (or a
// refusal), ChallengeResponse, HandshakeComplete (or a refusal). The seed
// is resolved afresh; without one nothing is written. No deadline of its
// own: the caller bounds it. Never logs the seed, challenge or tag.
Task<std::expected<HandshakeResult, ZarnClientError>> zarn_client_handshake(LineStream& stream);

}  // namespace corvelin::integrations
