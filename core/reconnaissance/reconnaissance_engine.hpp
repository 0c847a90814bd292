#pragma once
// What the service sees around it: a scan reports the service itself as the
// one discovered node, no connections, and the owned-network scope read when
// the core was built. Scans take no lock and never fail; their JSON form
// fails only for a time before the Unix epoch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "common/wall_time.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"

namespace corvelin::core {

using json::Json;
using json::JsonError;

enum class NodeStatus : std::uint8_t { Healthy, Degraded, Unhealthy, Unknown };
enum class ConnectionStatus : std::uint8_t { Active, Idle, Closed };

struct DiscoveredNode {
  std::string id;
  std::string address;
  std::string node_type;
  std::vector<std::string> capabilities;
  std::optional<WallTime> last_seen;
  NodeStatus status = NodeStatus::Unknown;
};

struct NodeConnection {
  std::string from;
  std::string to;
  std::string protocol;
  ConnectionStatus status = ConnectionStatus::Active;
};

struct ReconnaissanceResult {
  std::vector<DiscoveredNode> nodes;
  std::vector<NodeConnection> edges;
  NetworkBoundary boundary;
  std::optional<WallTime> scan_time;
};

// "Healthy", ..., "Active", ...
std::string_view node_status_name(NodeStatus status);
std::string_view connection_status_name(ConnectionStatus status);

class ReconnaissanceEngine {
 public:
  ReconnaissanceEngine(NetworkBoundary boundary, bool enabled);

  // INFO "Reconnaissance disabled by config" when switched off, else DEBUG
  // "Reconnaissance engine starting". Never fails.
  std::expected<void, CoreError> start() const;
  // DEBUG "Reconnaissance engine stopping", whatever the switch. Never fails.
  std::expected<void, CoreError> stop() const;

  // Switched on: the self node (id from CORVELIN_ID, address from
  // CORVELIN_ADDRESS, read afresh each scan), no edges, the scan time and the
  // boundary held since construction, between two INFO lines. Switched off:
  // nothing found and a freshly read boundary, silently. Never fails.
  std::expected<ReconnaissanceResult, CoreError> scan() const;

  bool enabled() const { return enabled_; }
  const NetworkBoundary& boundary() const { return boundary_; }

 private:
  NetworkBoundary boundary_;
  bool enabled_;
};

// The self node a scan reports, built from the environment and the clock.
DiscoveredNode self_node();

// {"nodes", "scan_time", "scope", "topology"}, with sorted keys throughout.
std::expected<Json, JsonError> recon_result_to_json(const ReconnaissanceResult& result);

}  // namespace corvelin::core
