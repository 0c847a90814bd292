#pragma once
// Everything the service says about itself, defined once: its JSON-RPC
// method names and the table that lists them, the capability groups it
// offers and consumes, and its identity facts (name, version, domain,
// licence, protocols, transports). The router, the method gate, the
// introspection answers and the announcements all read these.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "common/json_write.hpp"
#include "common/protocol.hpp"
#include "common/version.hpp"

namespace corvelin::ipc {

// Every JSON-RPC method name the service knows, one constant each.
namespace method {
inline constexpr std::string_view kHealthLiveness = "health.liveness";
inline constexpr std::string_view kHealthReadiness = "health.readiness";
inline constexpr std::string_view kHealthCheck = "health.check";
inline constexpr std::string_view kSecurityScan = "security.scan";
inline constexpr std::string_view kSecurityDetect = "security.detect";
inline constexpr std::string_view kSecurityAdvisory = "security.advisory";
inline constexpr std::string_view kSecurityRespond = "security.respond";
inline constexpr std::string_view kSecurityMetrics = "security.metrics";
inline constexpr std::string_view kSecurityAuditLog = "security.audit_log";
inline constexpr std::string_view kBaselineObserve = "baseline.observe";
inline constexpr std::string_view kBaselineQuery = "baseline.query";
inline constexpr std::string_view kBaselineAnomaly = "baseline.anomaly";
inline constexpr std::string_view kBaselineReset = "baseline.reset";
inline constexpr std::string_view kDefenseStatus = "defense.status";
inline constexpr std::string_view kDefenseQuarantine = "defense.quarantine";
inline constexpr std::string_view kDefenseRelease = "defense.release";
inline constexpr std::string_view kResponseEvaluate = "response.evaluate";
inline constexpr std::string_view kMethodGateStatus = "method_gate.status";
inline constexpr std::string_view kThreatReport = "threat.report";
inline constexpr std::string_view kLifecycleState = "lifecycle.state";
inline constexpr std::string_view kLifecycleStatus = "lifecycle.status";
inline constexpr std::string_view kLifecycleCapabilities = "lifecycle.capabilities";
inline constexpr std::string_view kCapabilitiesList = "capabilities.list";
inline constexpr std::string_view kCapabilityList = "capability.list";
inline constexpr std::string_view kIdentityGet = "identity.get";
inline constexpr std::string_view kAuthCheck = "auth.check";
inline constexpr std::string_view kAuthMode = "auth.mode";
inline constexpr std::string_view kAuthPeerInfo = "auth.peer_info";
inline constexpr std::string_view kMetadataAnalyze = "metadata.analyze";
inline constexpr std::string_view kZarnNegotiate = "zarn.negotiate";
inline constexpr std::string_view kZarnCapabilities = "zarn.capabilities";
// Public by name, served by nothing: a caller gets "unknown method".
inline constexpr std::string_view kHealth = "health";
// Every name under these belongs to the health or secure-session domain.
inline constexpr std::string_view kHealthPrefix = "health.";
inline constexpr std::string_view kZarnPrefix = "zarn.";
}  // namespace method

// The table's first list: the general methods, in the order every answer and
// announcement that lists the methods writes them.
inline constexpr std::array<std::string_view, 29> GENERAL_METHOD_NAMES{
    method::kHealthLiveness,
    method::kHealthReadiness,
    method::kHealthCheck,
    method::kSecurityScan,
    method::kSecurityDetect,
    method::kSecurityAdvisory,
    method::kSecurityRespond,
    method::kSecurityMetrics,
    method::kSecurityAuditLog,
    method::kBaselineObserve,
    method::kBaselineQuery,
    method::kBaselineAnomaly,
    method::kBaselineReset,
    method::kDefenseStatus,
    method::kDefenseQuarantine,
    method::kDefenseRelease,
    method::kResponseEvaluate,
    method::kMethodGateStatus,
    method::kThreatReport,
    method::kLifecycleState,
    method::kLifecycleStatus,
    method::kLifecycleCapabilities,
    method::kCapabilitiesList,
    method::kCapabilityList,
    method::kIdentityGet,
    method::kAuthCheck,
    method::kAuthMode,
    method::kAuthPeerInfo,
    method::kMetadataAnalyze,
};

// The table's second list: the secure-session methods.
inline constexpr std::array<std::string_view, 2> ZARN_METHOD_NAMES{
    method::kZarnNegotiate,
    method::kZarnCapabilities,
};

// The names the connection layer answers itself; the dispatcher serves every
// other name of the table and no name outside it.
inline constexpr std::array<std::string_view, 1> CONNECTION_LAYER_METHODS{method::kZarnNegotiate};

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

// The longest method name a request may carry: far past every name served,
// short enough that the audit entries and log lines naming a call stay small.
inline constexpr std::size_t kMaxMethodNameBytes = 256;
static_assert(std::ranges::all_of(METHOD_TABLE, [](std::string_view name) { return name.size() <= 64; }));

// The capability words: the domain part of the method names.
namespace capability {
inline constexpr std::string_view kSecurity = "security";
inline constexpr std::string_view kHealth = "health";
inline constexpr std::string_view kDefense = "defense";
inline constexpr std::string_view kBaseline = "baseline";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kThreat = "threat";
inline constexpr std::string_view kMethodGate = "method_gate";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kLifecycle = "lifecycle";
inline constexpr std::string_view kZarn = "zarn";
}  // namespace capability

// One capability the service provides: its word and the actions (method
// names without the word and its dot) it groups.
struct CapabilityGroup {
  std::string_view type;
  std::span<const std::string_view> actions;
};

namespace detail {
inline constexpr std::array<std::string_view, 6> kSecurityActions{"scan",      "detect",    "respond",
                                                                   "metrics",   "audit_log", "advisory"};
inline constexpr std::array<std::string_view, 3> kHealthActions{"liveness", "readiness", "check"};
inline constexpr std::array<std::string_view, 3> kDefenseActions{"status", "quarantine", "release"};
inline constexpr std::array<std::string_view, 4> kBaselineActions{"observe", "query", "anomaly", "reset"};
inline constexpr std::array<std::string_view, 1> kResponseActions{"evaluate"};
inline constexpr std::array<std::string_view, 1> kThreatActions{"report"};
inline constexpr std::array<std::string_view, 1> kMethodGateActions{"status"};
inline constexpr std::array<std::string_view, 3> kAuthActions{"check", "mode", "peer_info"};
inline constexpr std::array<std::string_view, 1> kMetadataActions{"analyze"};
inline constexpr std::array<std::string_view, 3> kLifecycleActions{"state", "status", "capabilities"};
inline constexpr std::array<std::string_view, 2> kZarnActions{"negotiate", "capabilities"};
}  // namespace detail

// The provided capabilities, in the order capabilities.list writes them.
inline constexpr std::array<CapabilityGroup, 11> PROVIDED_CAPABILITIES{{
    {capability::kSecurity, detail::kSecurityActions},
    {capability::kHealth, detail::kHealthActions},
    {capability::kDefense, detail::kDefenseActions},
    {capability::kBaseline, detail::kBaselineActions},
    {capability::kResponse, detail::kResponseActions},
    {capability::kThreat, detail::kThreatActions},
    {capability::kMethodGate, detail::kMethodGateActions},
    {capability::kAuth, detail::kAuthActions},
    {capability::kMetadata, detail::kMetadataActions},
    {capability::kLifecycle, detail::kLifecycleActions},
    {capability::kZarn, detail::kZarnActions},
}};

// The same words in the order the discovery registration and the Cadmor
// announcement send them.
inline constexpr std::array<std::string_view, 11> REGISTRATION_CAPABILITIES{
    capability::kSecurity,
    capability::kHealth,
    capability::kDefense,
    capability::kBaseline,
    capability::kResponse,
    capability::kThreat,
    capability::kAuth,
    capability::kLifecycle,
    capability::kMethodGate,
    capability::kZarn,
    capability::kMetadata,
};

// Methods of other services this one calls.
inline constexpr std::array<std::string_view, 8> CONSUMED_CAPABILITIES{
    "zarn.server.verify",           "lineage.verify", "lineage.list", "capabilities.list", "federation.broadcast",
    "discovery.find_by_capability", "gossip.inject",  "gossip.query",
};

// Who the service says it is, in the identity answers of both protocols.
struct ServiceIdentity {
  std::string_view name;
  std::string_view version;
  std::string_view domain;
  std::string_view license;  // SPDX identifier of the program's licence
  std::array<std::string_view, 2> protocols;
  std::string_view protocol_negotiation;  // the one-line negotiation's name
  std::array<std::string_view, 2> transports;
};

inline constexpr ServiceIdentity IDENTITY{
    .name = SERVICE_WORD,
    .version = VERSION,
    .domain = "security",
    .license = "Apache-2.0",
    .protocols = {JSONRPC_PROTOCOL_NAME, BINARY_PROTOCOL_NAME},
    .protocol_negotiation = "G65",
    .transports = {"uds", "tcp"},
};

// A list of names as a JSON array of strings, in the list's order.
json::Json json_string_list(std::span<const std::string_view> names);

// METHOD_TABLE as a JSON array, built once.
const json::Json& method_table_json();

}  // namespace corvelin::ipc
