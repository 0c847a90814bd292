#pragma once
// The fixed list of the service's 31 JSON-RPC method names, in the order in
// which every answer and announcement that lists them writes them. Kept as
// two lists read back to back: the general methods, then the ZARN methods.
#include <array>
#include <cstddef>
#include <string_view>

namespace corvelin::ipc {

inline constexpr std::array<std::string_view, 29> GENERAL_METHOD_NAMES{
    "health.liveness",    "health.readiness",       "health.check",      "security.scan",
    "security.detect",    "security.advisory",      "security.respond",  "security.metrics",
    "security.audit_log", "baseline.observe",       "baseline.query",    "baseline.anomaly",
    "baseline.reset",     "defense.status",         "defense.quarantine", "defense.release",
    "response.evaluate",  "method_gate.status",     "threat.report",     "lifecycle.state",
    "lifecycle.status",   "lifecycle.capabilities", "capabilities.list", "capability.list",
    "identity.get",       "auth.check",             "auth.mode",         "auth.peer_info",
    "metadata.analyze",
};

// zarn.negotiate is answered by the connection layer, not the dispatcher,
// but it is still one of the service's methods.
inline constexpr std::array<std::string_view, 2> ZARN_METHOD_NAMES{
    "zarn.negotiate",
    "zarn.capabilities",
};

namespace detail {

constexpr std::array<std::string_view, GENERAL_METHOD_NAMES.size() + ZARN_METHOD_NAMES.size()> join_method_names() {
  std::array<std::string_view, GENERAL_METHOD_NAMES.size() + ZARN_METHOD_NAMES.size()> all{};
  std::size_t i = 0;
  for (auto name : GENERAL_METHOD_NAMES) all[i++] = name;
  for (auto name : ZARN_METHOD_NAMES) all[i++] = name;
  return all;
}

}  // namespace detail

// Both lists back to back: the table wherever the method names are written.
inline constexpr auto METHOD_TABLE = detail::join_method_names();

static_assert(METHOD_TABLE.size() == 31);

}  // namespace corvelin::ipc
