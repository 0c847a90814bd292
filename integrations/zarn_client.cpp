/*
 * Runs the client side of the ZARN handshake over a LineStream and reads the environment settings
 * that govern it. zarn_client_handshake writes a ClientHello with a fresh random value, then reads
 * the ServerHello. It answers the base64 challenge with an HMAC-SHA256 tag keyed by the family
 * seed, then reads the HandshakeComplete that names the session and cipher. Each server line is
 * trimmed and tested for a refusal before a strict parse through record, member and text_field.
 * Parse failures become Malformed and stream failures become Io.
 */
#include "integrations/zarn_client.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/env.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "common/text_forms.hpp"

namespace corvelin::integrations {
namespace {

using json::Json;
using json::JsonError;

// Length of the random ClientHello value; it is only base64-encoded into that hello and never read
// again.
constexpr std::size_t kEphemeralLen = 32;

struct ServerHello {
  std::string challenge;
  std::string session_id;
};

// Names passed to read_texts, whose result keeps this order: a refusal's reason sits at index 1, a
// completion's session id at 0 and its cipher at 1.
constexpr std::array<std::string_view, 2> kErrorFields = {"error", "reason"};
constexpr std::array<std::string_view, 2> kCompleteFields = {"session_id", "cipher"};

// Any non-object value fails with an invalid-type error naming the expected record, e.g. "struct
// ServerHello".
std::expected<const Json::object_t*, JsonError> record(const Json& v, std::string_view name) {
  if (const auto* members = v.get_ptr<const Json::object_t*>()) return members;
  return std::unexpected(json::invalid_type(v, fmt::format("struct {}", name)));
}

// The pointer refers into members, so it lives only as long as the parsed value; nullptr means the
// member is absent.
const Json* member(const Json::object_t& members, std::string_view name) {
  const auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : &it->second;
}

// A missing member and a member that as_string rejects give different errors; the first is
// missing_field with the name.
std::expected<std::string, JsonError> text_field(const Json::object_t& members, std::string_view name) {
  const Json* v = member(members, name);
  if (v == nullptr) return std::unexpected(json::missing_field(name));
  auto s = json::as_string(*v);
  if (!s) return std::unexpected(s.error());
  return **s;
}

// The named text members of one record, in order; other members are ignored.
template <std::size_t N>
std::expected<std::array<std::string, N>, JsonError> read_texts(std::string_view line, std::string_view record_name,
                                                              const std::array<std::string_view, N>& names) {
  // Parses strictly and stops at the first name, in array order, that is missing or not text.
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto members = record(**parsed, record_name);
  if (!members) return std::unexpected(members.error());
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto text = text_field(**members, names[i]);
    if (!text) return std::unexpected(text.error());
    out[i] = std::move(*text);
  }
  return out;
}

std::expected<ServerHello, JsonError> parse_server_hello(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto members = record(**parsed, "ServerHello");
  if (!members) return std::unexpected(members.error());
  // The version and the server's ephemeral key are not used, but a hello
  // without them (or with a version beyond a byte) is no ServerHello.
  const Json* version = member(**members, "version");
  // Checked in this order, so a hello lacking several members reports version first, then
  // server_ephemeral_pub, challenge and session_id.
  if (version == nullptr) return std::unexpected(json::missing_field("version"));
  if (auto v = json::as_u8(*version); !v) return std::unexpected(v.error());
  if (auto k = text_field(**members, "server_ephemeral_pub"); !k) return std::unexpected(k.error());
  auto challenge = text_field(**members, "challenge");
  if (!challenge) return std::unexpected(challenge.error());
  auto session_id = text_field(**members, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  ServerHello hello;
  hello.challenge = std::move(*challenge);
  hello.session_id = std::move(*session_id);
  return hello;
}

// A server line naming both "error" and "reason" is a refusal, whatever else it holds.
bool is_refusal(std::string_view line) {
  // Looks for both quoted names anywhere in the raw line without parsing, which is why it can run
  // before any structured read.
  return line.find("\"error\"") != std::string_view::npos && line.find("\"reason\"") != std::string_view::npos;
}

ZarnClientError refusal(std::string_view line) {
  // A line that passes is_refusal but is not an object with text "error" and "reason" becomes
  // Malformed "parse error response: ..." rather than Rejected. Only the reason text reaches
  // Rejected; the error text is read and dropped.
  auto parsed = read_texts(line, "HandshakeError", kErrorFields);
  if (!parsed) return ZarnClientError::malformed(fmt::format("parse error response: {}", parsed.error().display()));
  return ZarnClientError::rejected(std::move((*parsed)[1]));
}

std::string compact_line(const json::OrderedJson& message) {
  // The trailing newline makes each message one line, the unit that read_line reads on this side.
  std::string line = json::to_compact(message);
  line.push_back('\n');
  return line;
}

}  // namespace

ZarnClientError ZarnClientError::io(IoError error) {
  // io_ is set only here, so io_error() is non-null, and display and debug may dereference io_,
  // only for Kind::Io.
  ZarnClientError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string ZarnClientError::display() const {
  switch (kind_) {
    case Kind::NoFamilySeed: return "FAMILY_SEED not available — cannot perform ZARN handshake";
    case Kind::Io: return fmt::format("I/O error during ZARN handshake: {}", io_->display());
    case Kind::Rejected: return fmt::format("Server rejected handshake: {}", text_);
    case Kind::Malformed: return fmt::format("Malformed server response: {}", text_);
    case Kind::Hmac: return "HMAC computation failed";
  }
  return {};
}

std::string ZarnClientError::debug() const {
  switch (kind_) {
    case Kind::NoFamilySeed: return "NoFamilySeed";
    case Kind::Io: return fmt::format("Io({})", io_->debug());
    case Kind::Rejected: return fmt::format("Rejected({})", text::debug_str(text_));
    case Kind::Malformed: return fmt::format("Malformed({})", text::debug_str(text_));
    case Kind::Hmac: return "Hmac";
  }
  return {};
}

std::optional<std::string> resolve_family_seed() {
  // Precedence order: a set ZARN_FAMILY_SEED hides the other two variables.
  for (const char* name : {"ZARN_FAMILY_SEED", "FAMILY_SEED", "TESSALINE_FAMILY_SEED"}) {
    const auto value = env::var(name);
    if (!value) continue;
    // The first variable set decides, even when it holds only blanks.
    const auto seed = env::trim(*value);
    // E.g. FAMILY_SEED set to blanks yields no seed even when TESSALINE_FAMILY_SEED is set.
    if (seed.empty()) return std::nullopt;
    return std::string(seed);
  }
  return std::nullopt;
}

bool strict_mode() {
  auto value = env::var("VARNHOLD_UDS_REQUIRE_ZARN");
  // The fallback is read only when the first variable is unset: VARNHOLD_UDS_REQUIRE_ZARN=0 with
  // ZARN_STRICT_MODE=1 gives false.
  if (!value) value = env::var("ZARN_STRICT_MODE");
  // " 1 " is on; "true", "01" or "yes" are off.
  return value && env::trim(*value) == "1";
}

Task<std::expected<HandshakeResult, ZarnClientError>> zarn_client_handshake(LineStream& stream) {
  const auto seed = resolve_family_seed();
  // The seed is checked before the random draw and before any write, so a missing seed leaves the
  // stream untouched.
  if (!seed) co_return std::unexpected(ZarnClientError::no_family_seed());
  const auto ephemeral = crypto::random_bytes(kEphemeralLen);
  // A failed random draw is reported under the Hmac kind.
  if (!ephemeral) co_return std::unexpected(ZarnClientError::hmac());

  json::OrderedJson hello;
  hello["protocol"] = "zarn";
  hello["version"] = 1;
  hello["client_ephemeral_pub"] = base64::encode(*ephemeral);
  if (auto sent = co_await stream.write_all(compact_line(hello)); !sent) {
    co_return std::unexpected(ZarnClientError::io(std::move(sent.error())));
  }
  LOG_DEBUG(kZarnClientTarget, "ZARN client: sent ClientHello");

  auto first = co_await stream.read_line("handshake");
  if (!first) co_return std::unexpected(ZarnClientError::io(std::move(first.error())));
  const std::string_view first_line = env::trim(*first);
  // End of input reads as an empty line, so a peer that closes at once lands here; the second read
  // has no such check.
  if (first_line.empty()) co_return std::unexpected(ZarnClientError::malformed("empty response from server"));
  if (is_refusal(first_line)) co_return std::unexpected(refusal(first_line));
  auto server_hello = parse_server_hello(first_line);
  if (!server_hello) {
    co_return std::unexpected(
        ZarnClientError::malformed(fmt::format("parse ServerHello: {}", server_hello.error().display())));
  }
  LOG_DEBUG_F(kZarnClientTarget, log::fields(log::display("session_id", log::peer_text(server_hello->session_id))),
              "ZARN client: received ServerHello");

  // The HMAC input is the decoded challenge bytes keyed by the seed's bytes, not the base64 text.
  const auto challenge = base64::decode(server_hello->challenge);
  if (!challenge) {
    co_return std::unexpected(
        ZarnClientError::malformed(fmt::format("decode challenge: {}", challenge.error().display())));
  }
  const auto tag = crypto::hmac_sha256(crypto::bytes_of(*seed), *challenge);
  if (!tag) co_return std::unexpected(ZarnClientError::hmac());

  json::OrderedJson response;
  response["response"] = base64::encode(*tag);
  // Only a preference; the cipher this result reports is the one the HandshakeComplete names.
  response["preferred_cipher"] = "chacha20_poly1305";
  if (auto sent = co_await stream.write_all(compact_line(response)); !sent) {
    co_return std::unexpected(ZarnClientError::io(std::move(sent.error())));
  }
  LOG_DEBUG(kZarnClientTarget, "ZARN client: sent ChallengeResponse");

  auto second = co_await stream.read_line("handshake");
  if (!second) co_return std::unexpected(ZarnClientError::io(std::move(second.error())));
  // An empty second line is not special-cased: it fails in read_texts and becomes a
  // HandshakeComplete parse error.
  const std::string_view second_line = env::trim(*second);
  if (is_refusal(second_line)) co_return std::unexpected(refusal(second_line));
  auto complete = read_texts(second_line, "HandshakeComplete", kCompleteFields);
  if (!complete) {
    co_return std::unexpected(
        ZarnClientError::malformed(fmt::format("parse HandshakeComplete: {}", complete.error().display())));
  }
  HandshakeResult result;
  result.session_id = std::move((*complete)[0]);
  result.cipher = std::move((*complete)[1]);
  LOG_DEBUG_F(kZarnClientTarget, log::fields(log::display("session_id", log::peer_text(result.session_id)),
                                           log::display("cipher", log::peer_text(result.cipher))),
              "ZARN client: handshake COMPLETE");
  co_return result;
}

}  // namespace corvelin::integrations
