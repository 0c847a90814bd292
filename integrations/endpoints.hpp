#pragma once
// Where a peer (or the server's own binding) is reached: a Unix socket path,
// a TCP host and port, or a mesh relay. Readers of its JSON form and of
// "host:port" texts and of IP address literals, the environment lookup, and
// the existence test every endpoint lookup uses. Nothing here opens a
// socket, caches or logs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/asio.hpp"
#include "common/ip_literal.hpp"
#include "common/json_error.hpp"

namespace corvelin::integrations {

struct UdsEndpoint {
  std::string path;
  bool operator==(const UdsEndpoint&) const = default;
};

// The host is not validated and may be empty; port 0 is allowed.
struct TcpEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

struct MeshRelayEndpoint {
  std::string peer_id;
  std::string capability;
  bool operator==(const MeshRelayEndpoint&) const = default;
};

// A plain value, copied freely. Absence is an empty optional, never a variant.
struct TransportEndpoint {
  using Variant = std::variant<UdsEndpoint, TcpEndpoint, MeshRelayEndpoint>;
  Variant value;

  TransportEndpoint(UdsEndpoint e) : value(std::move(e)) {}
  TransportEndpoint(TcpEndpoint e) : value(std::move(e)) {}
  TransportEndpoint(MeshRelayEndpoint e) : value(std::move(e)) {}

  static TransportEndpoint uds(std::string path);
  static TransportEndpoint tcp(std::string host, std::uint16_t port);
  static TransportEndpoint mesh_relay(std::string peer_id, std::string capability);

  // The variant held, or null.
  const UdsEndpoint* as_uds() const { return std::get_if<UdsEndpoint>(&value); }
  const TcpEndpoint* as_tcp() const { return std::get_if<TcpEndpoint>(&value); }
  const MeshRelayEndpoint* as_mesh_relay() const { return std::get_if<MeshRelayEndpoint>(&value); }

  // Tcp { host: "127.0.0.1", port: 9750 }, Uds { path: "..." },
  // MeshRelay { peer_id: "...", capability: "..." }; texts in debug form.
  std::string debug() const;

  bool operator==(const TransportEndpoint&) const = default;
};

// The JSON form: an object tagged by "transport" ("uds" + "path", "tcp" +
// "host" and "port", "mesh_relay" + "peer_id" and "capability"; other members
// ignored), or an array of the tag and the variant's members in order. The
// whole text must be that one value.
std::expected<TransportEndpoint, json::JsonError> endpoint_from_json_text(std::string_view text);

// The endpoint in the JSON form held by the variable; nothing when it is
// unset, not UTF-8 or not a valid endpoint.
std::optional<TransportEndpoint> endpoint_from_env(const char* name);

// "host:port", optionally after "http://" or "https://", split at the last
// ':'; the port is a decimal u16 with an optional '+'; brackets around the
// host are dropped. Always a Tcp endpoint when present.
std::optional<TransportEndpoint> parse_host_port(std::string_view text);

// A TCP host written as an IP address, so that connecting needs no lookup.
using corvelin::ip_address_literal;

// True when the path's metadata can be read, following symbolic links;
// the file's type does not matter.
bool path_exists(const std::string& path);

}  // namespace corvelin::integrations
