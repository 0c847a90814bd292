#include "core/reconnaissance/reconnaissance_engine.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "core/json_fields.hpp"

namespace corvelin::core {

namespace {

std::string default_node_id() {
  const WallTime now = WallTime::now();
  const std::int64_t secs = now.before_epoch() ? 0 : now.secs;
  return fmt::format("corvelin-{}-{}", static_cast<long long>(::getpid()), secs);
}

std::expected<Json, JsonError> node_to_json(const DiscoveredNode& node) {
  Json obj = Json::object();
  if (auto written = json_field_opt_time(obj, "last_seen", node.last_seen); !written) {
    return std::unexpected(std::move(written.error()));
  }
  json_field_string(obj, "id", node.id);
  json_field_string(obj, "address", node.address);
  json_field_string(obj, "node_type", node.node_type);
  json_field_string_list(obj, "capabilities", node.capabilities);
  json_field_string(obj, "status", node_status_name(node.status));
  return obj;
}

Json edge_to_json(const NodeConnection& edge) {
  Json obj = Json::object();
  json_field_string(obj, "from", edge.from);
  json_field_string(obj, "to", edge.to);
  json_field_string(obj, "protocol", edge.protocol);
  json_field_string(obj, "status", connection_status_name(edge.status));
  return obj;
}

Json scope_to_json(const NetworkBoundary& boundary) {
  Json obj = Json::object();
  json_field_string_list(obj, "owned_networks", boundary.owned_networks);
  json_field_string_list(obj, "managed_systems", boundary.managed_systems);
  json_field_string_list(obj, "excluded", boundary.excluded);
  return obj;
}

}  // namespace

std::string_view node_status_name(NodeStatus status) {
  switch (status) {
    case NodeStatus::Healthy: return "Healthy";
    case NodeStatus::Degraded: return "Degraded";
    case NodeStatus::Unhealthy: return "Unhealthy";
    case NodeStatus::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view connection_status_name(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Active: return "Active";
    case ConnectionStatus::Idle: return "Idle";
    case ConnectionStatus::Closed: return "Closed";
  }
  return "Closed";
}

ReconnaissanceEngine::ReconnaissanceEngine(NetworkBoundary boundary, bool enabled)
    : boundary_(std::move(boundary)), enabled_(enabled) {}

std::expected<void, CoreError> ReconnaissanceEngine::start() const {
  if (!enabled_) {
    LOG_INFO(kReconnaissanceTarget, "Reconnaissance disabled by config");
  } else {
    LOG_DEBUG(kReconnaissanceTarget, "Reconnaissance engine starting");
  }
  return {};
}

std::expected<void, CoreError> ReconnaissanceEngine::stop() const {
  LOG_DEBUG(kReconnaissanceTarget, "Reconnaissance engine stopping");
  return {};
}

DiscoveredNode self_node() {
  DiscoveredNode node;
  // A set but empty CORVELIN_ID is taken as it is: only unset (or non-UTF-8)
  // falls back.
  auto id = env::var("CORVELIN_ID");
  node.id = id ? std::move(*id) : default_node_id();
  node.address = env::var("CORVELIN_ADDRESS").value_or("127.0.0.1");
  node.node_type = "Corvelin";
  node.capabilities = {"reconnaissance", "threat-detection", "defense", "observability"};
  node.last_seen = WallTime::now();
  node.status = NodeStatus::Healthy;
  return node;
}

std::expected<ReconnaissanceResult, CoreError> ReconnaissanceEngine::scan() const {
  ReconnaissanceResult result;
  if (!enabled_) {
    result.boundary = load_owned_networks();
    return result;
  }
  LOG_INFO(kReconnaissanceTarget, "Starting network reconnaissance scan");
  result.nodes.push_back(self_node());
  LOG_INFO(kReconnaissanceTarget, "Reconnaissance scan complete: {} nodes, {} connections", result.nodes.size(),
           result.edges.size());
  result.scan_time = WallTime::now();
  result.boundary = boundary_;
  return result;
}

std::expected<Json, JsonError> recon_result_to_json(const ReconnaissanceResult& result) {
  Json nodes = Json::array();
  for (const auto& node : result.nodes) {
    auto written = node_to_json(node);
    if (!written) return std::unexpected(std::move(written.error()));
    nodes.push_back(std::move(*written));
  }
  Json topology = Json::array();
  for (const auto& edge : result.edges) topology.push_back(edge_to_json(edge));

  Json obj = Json::object();
  if (auto written = json_field_opt_time(obj, "scan_time", result.scan_time); !written) {
    return std::unexpected(std::move(written.error()));
  }
  obj["nodes"] = std::move(nodes);
  obj["scope"] = scope_to_json(result.boundary);
  obj["topology"] = std::move(topology);
  return obj;
}

}  // namespace corvelin::core
