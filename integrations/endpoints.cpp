/*
 * Reads a TransportEndpoint from JSON text in one of two forms: an object tagged by "transport",
 * or an array holding the tag and then the members in order. Both forms go through read_members,
 * which gets each member through a MemberAt lookup that works by name for objects and by position
 * for arrays. The file also builds endpoints, formats them for debugging, reads one from an
 * environment variable, splits "host:port" texts and tests whether a path exists. JSON reading
 * returns the first error it meets, while the environment and host:port readers turn any failure
 * into an empty optional.
 */
#include "integrations/endpoints.hpp"

#include <sys/stat.h>

#include <array>
#include <functional>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json_read.hpp"
#include "common/text_forms.hpp"

namespace corvelin::integrations {
namespace {

using json::Json;
using json::JsonError;

// read_tag accepts only these tags; any other string is reported as an unknown variant.
constexpr std::array<std::string_view, 3> kTags = {"uds", "tcp", "mesh_relay"};
constexpr std::string_view kExpected = "internally tagged enum TransportEndpoint";

// A member of the variant by its position among the variant's members and its
// name; the object and array forms each provide one.
using MemberAt = std::function<std::expected<const Json*, JsonError>(std::size_t, std::string_view)>;

// Looks up the member and requires a JSON string; a missing member or a wrong type passes on the
// error from the lookup or from as_string.
std::expected<std::string, JsonError> text_member(const MemberAt& at, std::size_t i, std::string_view name) {
  auto v = at(i, name);
  if (!v) return std::unexpected(v.error());
  auto s = json::as_string(**v);
  if (!s) return std::unexpected(s.error());
  return **s;
}

// read_tag has already checked the tag, so anything that is not "uds" or "tcp" is "mesh_relay".
// Members are read in order and the first error wins; the port must fit a u16.
std::expected<TransportEndpoint, JsonError> read_members(std::string_view tag, const MemberAt& at) {
  if (tag == "uds") {
    auto path = text_member(at, 0, "path");
    if (!path) return std::unexpected(path.error());
    return TransportEndpoint::uds(std::move(*path));
  }
  if (tag == "tcp") {
    auto host = text_member(at, 0, "host");
    if (!host) return std::unexpected(host.error());
    auto port_value = at(1, "port");
    if (!port_value) return std::unexpected(port_value.error());
    auto port = json::as_u16(**port_value);
    if (!port) return std::unexpected(port.error());
    return TransportEndpoint::tcp(std::move(*host), *port);
  }
  auto peer_id = text_member(at, 0, "peer_id");
  if (!peer_id) return std::unexpected(peer_id.error());
  auto capability = text_member(at, 1, "capability");
  if (!capability) return std::unexpected(capability.error());
  return TransportEndpoint::mesh_relay(std::move(*peer_id), std::move(*capability));
}

// The number of array elements after the tag: 1 for uds, 2 for tcp and mesh_relay.
std::size_t member_count(std::string_view tag) { return tag == "uds" ? 1 : 2; }

// The returned view points into kTags, not into v, so it stays valid after the parsed Json is
// gone.
std::expected<std::string_view, JsonError> read_tag(const Json& v) {
  const auto* s = v.get_ptr<const Json::string_t*>();
  if (s == nullptr) return std::unexpected(json::invalid_type(v, "variant identifier"));
  for (auto tag : kTags) {
    if (*s == tag) return tag;
  }
  return std::unexpected(json::unknown_variant(*s, kTags));
}

// Members other than the variant's own are ignored, and the lookup ignores the position argument.
std::expected<TransportEndpoint, JsonError> from_object(const Json::object_t& members) {
  const auto tag_member = members.find("transport");
  if (tag_member == members.end()) return std::unexpected(json::missing_field("transport"));
  auto tag = read_tag(tag_member->second);
  if (!tag) return std::unexpected(tag.error());
  return read_members(*tag, [&](std::size_t, std::string_view name) -> std::expected<const Json*, JsonError> {
    const auto it = members.find(std::string(name));
    if (it == members.end()) return std::unexpected(json::missing_field(name));
    return &it->second;
  });
}

// Empty arrays are refused before the tag is read, and the length is checked before any member.
// For example, ["uds","/a","x"] has 2 elements after the tag where 1 is wanted, giving
// invalid_length(2, "struct variant with 1 element").
std::expected<TransportEndpoint, JsonError> from_array(const Json::array_t& items) {
  if (items.empty()) return std::unexpected(json::invalid_length(0, kExpected));
  auto tag = read_tag(items.front());
  if (!tag) return std::unexpected(tag.error());
  const std::size_t wanted = member_count(*tag);
  if (items.size() - 1 != wanted) {
    return std::unexpected(json::invalid_length(
        items.size() - 1, fmt::format("struct variant with {} element{}", wanted, wanted == 1 ? "" : "s")));
  }
  // Index i+1 skips the tag; the name argument is not used.
  return read_members(*tag, [&](std::size_t i, std::string_view) -> std::expected<const Json*, JsonError> {
    return &items[i + 1];
  });
}

}  // namespace

TransportEndpoint TransportEndpoint::uds(std::string path) {
  UdsEndpoint e;
  e.path = std::move(path);
  return TransportEndpoint(std::move(e));
}

TransportEndpoint TransportEndpoint::tcp(std::string host, std::uint16_t port) {
  TcpEndpoint e;
  e.host = std::move(host);
  e.port = port;
  return TransportEndpoint(std::move(e));
}

TransportEndpoint TransportEndpoint::mesh_relay(std::string peer_id, std::string capability) {
  MeshRelayEndpoint e;
  e.peer_id = std::move(peer_id);
  e.capability = std::move(capability);
  return TransportEndpoint(std::move(e));
}

std::string TransportEndpoint::debug() const {
  if (const auto* u = as_uds()) return fmt::format("Uds {{ path: {} }}", text::debug_str(u->path));
  if (const auto* t = as_tcp()) return fmt::format("Tcp {{ host: {}, port: {} }}", text::debug_str(t->host), t->port);
  // There are only three alternatives, so once the first two are ruled out this one must be held.
  const auto& m = std::get<MeshRelayEndpoint>(value);
  return fmt::format("MeshRelay {{ peer_id: {}, capability: {} }}", text::debug_str(m.peer_id),
                     text::debug_str(m.capability));
}

std::expected<TransportEndpoint, JsonError> endpoint_from_json_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (const auto* members = (*parsed)->get_ptr<const Json::object_t*>()) return from_object(*members);
  if (const auto* items = (*parsed)->get_ptr<const Json::array_t*>()) return from_array(*items);
  // A top-level value that is neither an object nor an array is refused as a type error.
  return std::unexpected(json::invalid_type(**parsed, kExpected));
}

std::optional<TransportEndpoint> endpoint_from_env(const char* name) {
  const auto value = env::var(name);
  if (!value) return std::nullopt;
  auto endpoint = endpoint_from_json_text(*value);
  // Any parse error is dropped, so a malformed value looks the same as an unset variable.
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

std::optional<TransportEndpoint> parse_host_port(std::string_view text) {
  if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("https://")) {
    text.remove_prefix(8);
  }
  if (text.empty()) return std::nullopt;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = env::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // The loops below strip every leading '[' and every trailing ']', not just one matched pair.
  std::string_view host = text.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return TransportEndpoint::tcp(std::string(host), *port);
}

bool path_exists(const std::string& path) {
  // An embedded NUL would cut c_str() short and stat a different, shorter path, so such a path
  // counts as absent.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvelin::integrations
