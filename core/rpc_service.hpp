#pragma once
// The binary RPC service's schema: its eleven requests, none with arguments,
// and the reply record of each, in the order their fields travel. The
// variant index of a request is its number on the wire, and the answer to
// request n is response variant n.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvelin::core {

enum class CorvelinRpcRequest : std::uint8_t {
  health_liveness = 0,
  health_readiness = 1,
  health_check = 2,
  capabilities_list = 3,
  identity_get = 4,
  system_ping = 5,
  system_version = 6,
  lifecycle_state = 7,
  security_detect = 8,
  security_metrics = 9,
  defense_status = 10,
};

inline constexpr std::size_t kCorvelinRpcRequestCount = 11;

// The request for a wire index; none for an index of 11 or more.
std::optional<CorvelinRpcRequest> rpc_request_at(std::uint64_t index);
// "health_liveness", ...: the variant's name.
std::string_view rpc_request_name(CorvelinRpcRequest request);
// "CorvelinRpc." and the variant's name, as log lines name the method.
std::string_view rpc_method_name(CorvelinRpcRequest request);

struct HealthCheckReply {
  bool alive = true;
  bool ready = false;
  std::string name;
  std::string version;
  std::string state;
  bool operator==(const HealthCheckReply&) const = default;
};

struct CapabilityGroup {
  std::string name;
  std::vector<std::string> methods;
  bool operator==(const CapabilityGroup&) const = default;
};

struct IdentityReply {
  std::string name;
  std::string version;
  std::string domain;
  std::string license;
  std::vector<std::string> protocols;
  bool operator==(const IdentityReply&) const = default;
};

// The confidence is the third field, between the two texts.
struct ThreatSummary {
  std::string id;
  std::string threat_type;
  double confidence = 0;
  std::string description;
  bool operator==(const ThreatSummary&) const = default;
};

// The first five security counters only.
struct MetricsReply {
  std::uint64_t threats_detected = 0;
  std::uint64_t threats_mitigated = 0;
  std::uint64_t scans_performed = 0;
  std::uint64_t connections_quarantined = 0;
  std::uint64_t alerts_sent = 0;
  bool operator==(const MetricsReply&) const = default;
};

struct DefenseStatusReply {
  bool enabled = false;
  bool auto_response = false;
  std::uint64_t quarantined_count = 0;
  bool operator==(const DefenseStatusReply&) const = default;
};

// One alternative per request, at the request's index (several share a type,
// so they are told apart by index, never by type).
using CorvelinRpcResponse = std::variant<bool,                          // health_liveness
                                         bool,                          // health_readiness
                                         HealthCheckReply,              // health_check
                                         std::vector<CapabilityGroup>,  // capabilities_list
                                         IdentityReply,                 // identity_get
                                         std::string,                   // system_ping
                                         std::string,                   // system_version
                                         std::string,                   // lifecycle_state
                                         std::vector<ThreatSummary>,    // security_detect
                                         MetricsReply,                  // security_metrics
                                         DefenseStatusReply>;           // defense_status

static_assert(std::variant_size_v<CorvelinRpcResponse> == kCorvelinRpcRequestCount);

// The request a response answers.
inline CorvelinRpcRequest answered_request(const CorvelinRpcResponse& response) {
  return static_cast<CorvelinRpcRequest>(response.index());
}

}  // namespace corvelin::core
