/*
 * Gives each RPC request's wire index its enum value and its two names, by indexing two fixed
 * tables with the enum's underlying value.
 */
#include "core/rpc_service.hpp"

namespace corvelin::core {
namespace {

// Each name sits at its request's enum value, so this order must follow the enum's; reordering one
// without the other mislabels requests.
constexpr std::array<std::string_view, kCorvelinRpcRequestCount> kRequestNames{
    "health_liveness", "health_readiness", "health_check",   "capabilities_list", "identity_get",  "system_ping",
    "system_version",  "lifecycle_state",  "security_detect", "security_metrics", "defense_status",
};

constexpr std::array<std::string_view, kCorvelinRpcRequestCount> kMethodNames{
    "CorvelinRpc.health_liveness", "CorvelinRpc.health_readiness",  "CorvelinRpc.health_check",
    "CorvelinRpc.capabilities_list", "CorvelinRpc.identity_get",    "CorvelinRpc.system_ping",
    "CorvelinRpc.system_version",  "CorvelinRpc.lifecycle_state",   "CorvelinRpc.security_detect",
    "CorvelinRpc.security_metrics", "CorvelinRpc.defense_status",
};

}  // namespace

std::optional<CorvelinRpcRequest> rpc_request_at(std::uint64_t index) {
  // Checked before the cast because indexes of 11 or more have no enumerator; for example 10 gives
  // defense_status and 11 gives none.
  if (index >= kCorvelinRpcRequestCount) return std::nullopt;
  return static_cast<CorvelinRpcRequest>(index);
}

std::string_view rpc_request_name(CorvelinRpcRequest request) {
  return kRequestNames[static_cast<std::size_t>(request)];
}

std::string_view rpc_method_name(CorvelinRpcRequest request) {
  return kMethodNames[static_cast<std::size_t>(request)];
}

}  // namespace corvelin::core
