/*
 * Answers each binary request kind and decides whether the call front admits it.
 * handle_binary_rpc_request sends the five fixed-fact kinds to fixed_binary_rpc_answer, which
 * never touches the core. Every other kind reads the shared core through a helper coroutine:
 * lifecycle state, a detection pass, the metrics counters or the defense engine. Each result is
 * wrapped by answer<R> into the response alternative of its own kind. Separately,
 * binary_front_call maps a kind to the FrontCall the front checks, and admit_binary_request turns
 * a refusal into a PermissionDenied error reply.
 */
#include "server/ipc/binrpc/handler.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "common/version.hpp"
#include "server/ipc/front/catalogue.hpp"

namespace corvelin::ipc {
namespace {

using core::CorvelinRpcRequest;
using core::CorvelinRpcResponse;
using core::LifecycleState;

// Fills the response alternative whose index equals R's enumerator value. The response variant's
// alternatives must therefore stay in the request enum's order, or a reply lands under the wrong
// kind.
template <CorvelinRpcRequest R, class T>
CorvelinRpcResponse answer(T&& value) {
  return CorvelinRpcResponse(std::in_place_index<static_cast<std::size_t>(R)>, std::forward<T>(value));
}

// The binary service lists these capability groups, in this order.
constexpr std::array<std::string_view, 5> kBinaryCapabilityWords{
    capability::kSecurity, capability::kHealth, capability::kDefense, capability::kBaseline, capability::kLifecycle,
};

// Built once, on first use, as a function-local static. Groups come out in kBinaryCapabilityWords
// order, not in PROVIDED_CAPABILITIES order. A word with no matching group adds nothing, and a
// word matching two groups adds both.
const std::vector<core::CapabilityGroup>& binary_capabilities() {
  static const std::vector<core::CapabilityGroup> groups = [] {
    std::vector<core::CapabilityGroup> out;
    for (const auto word : kBinaryCapabilityWords) {
      for (const auto& group : PROVIDED_CAPABILITIES) {
        if (group.type != word) continue;
        out.push_back(core::CapabilityGroup{std::string(group.type), {group.actions.begin(), group.actions.end()}});
      }
    }
    return out;
  }();
  return groups;
}

// Copies every IDENTITY field into owned strings and a vector, so the reply outlives nothing it
// points into.
core::IdentityReply binary_identity() {
  return core::IdentityReply{std::string(IDENTITY.name),
                             std::string(IDENTITY.version),
                             std::string(IDENTITY.domain),
                             std::string(IDENTITY.license),
                             {IDENTITY.protocols.begin(), IDENTITY.protocols.end()}};
}

// The read hold lasts only as long as `reader`, which ends at co_return, so the lock is not kept
// while the caller builds its reply.
Task<LifecycleState> lifecycle_state(const SharedCore& core) {
  auto reader = co_await core->read();
  co_return reader->state();
}

// A failed pass is the error reply: an empty list would tell the caller
// that nothing was found. A pass counts its threats, so a core that has
// begun to stop runs none and answers as JSON-RPC does then.
Task<std::expected<std::vector<core::ThreatSummary>, binrpc::ServerError>> detect(const SharedCore& core) {
  // An empty result here is the stopping case, which runs no pass and answers Other with a fixed
  // detail.
  auto reader = co_await read_running(core);
  if (!reader) {
    co_return std::unexpected(
        binrpc::ServerError{static_cast<std::int32_t>(binrpc::ServerErrorKind::Other), "server is stopping"});
  }
  auto threats = co_await (*reader)->detect();
  if (!threats) {
    // The same text goes to the log line and into the reply's detail.
    std::string text = threats.error().display();
    LOG_WARN(kBinaryRpcTarget, "{} security_detect error: {}", BINARY_PROTOCOL_NAME, text);
    co_return std::unexpected(
        binrpc::ServerError{static_cast<std::int32_t>(binrpc::ServerErrorKind::Other), std::move(text)});
  }
  std::vector<core::ThreatSummary> out;
  out.reserve(threats->size());
  // Threats are moved from because the vector belongs to this pass alone. The threat type travels
  // as the text debug_threat_type gives.
  for (auto& threat : *threats) {
    out.push_back(core::ThreatSummary{std::move(threat.id), core::debug_threat_type(threat.threat_type),
                                      threat.confidence, std::move(threat.description)});
  }
  co_return out;
}

Task<core::MetricsReply> metrics(const SharedCore& core) {
  auto reader = co_await core->read();
  const auto& m = reader->metrics();
  // Each counter is loaded on its own, so the five values are not one snapshot: another thread may
  // bump one between loads.
  co_return core::MetricsReply{m.threats_detected.load(), m.threats_mitigated.load(), m.scans_performed.load(),
                               m.connections_quarantined.load(), m.alerts_sent.load()};
}

Task<core::DefenseStatusReply> defense_status(const SharedCore& core) {
  auto reader = co_await core->read();
  const auto& engine = reader->defense();
  // Only the count is answered: no record is looked at.
  co_return core::DefenseStatusReply{reader->config().auto_defense, engine.auto_response(), engine.quarantined_count()};
}

}  // namespace

// Answers at once for the fixed-fact kinds. The core-reading kinds fall through to nullopt, and
// every enumerator is named so each kind is placed on one side or the other.
std::optional<CorvelinRpcResponse> fixed_binary_rpc_answer(CorvelinRpcRequest request) {
  switch (request) {
    case CorvelinRpcRequest::health_liveness:
      return answer<CorvelinRpcRequest::health_liveness>(true);
    case CorvelinRpcRequest::capabilities_list:
      return answer<CorvelinRpcRequest::capabilities_list>(binary_capabilities());
    case CorvelinRpcRequest::identity_get:
      return answer<CorvelinRpcRequest::identity_get>(binary_identity());
    case CorvelinRpcRequest::system_ping:
      return answer<CorvelinRpcRequest::system_ping>(std::string("pong"));
    case CorvelinRpcRequest::system_version:
      return answer<CorvelinRpcRequest::system_version>(std::string(VERSION));
    case CorvelinRpcRequest::health_readiness:
    case CorvelinRpcRequest::health_check:
    case CorvelinRpcRequest::lifecycle_state:
    case CorvelinRpcRequest::security_detect:
    case CorvelinRpcRequest::security_metrics:
    case CorvelinRpcRequest::defense_status:
      break;
  }
  return std::nullopt;
}

Task<BinaryRpcAnswer> handle_binary_rpc_request(const SharedCore& core, CorvelinRpcRequest request) {
  // Every kind is named in both switches, so a new one cannot go unanswered.
  switch (request) {
    case CorvelinRpcRequest::health_liveness:
    case CorvelinRpcRequest::capabilities_list:
    case CorvelinRpcRequest::identity_get:
    case CorvelinRpcRequest::system_ping:
    case CorvelinRpcRequest::system_version:
      // The dereference holds because these five kinds are exactly the ones
      // fixed_binary_rpc_answer fills.
      co_return std::move(*fixed_binary_rpc_answer(request));
    case CorvelinRpcRequest::health_readiness: {
      const auto state = co_await lifecycle_state(core);
      co_return answer<CorvelinRpcRequest::health_readiness>(state == LifecycleState::Running);
    }
    case CorvelinRpcRequest::health_check: {
      const auto state = co_await lifecycle_state(core);
      co_return answer<CorvelinRpcRequest::health_check>(
          core::HealthCheckReply{true, state == LifecycleState::Running, std::string(SERVICE_WORD),
                                 std::string(VERSION), std::string(core::lifecycle_state_name(state))});
    }
    case CorvelinRpcRequest::lifecycle_state: {
      const auto state = co_await lifecycle_state(core);
      co_return answer<CorvelinRpcRequest::lifecycle_state>(std::string(core::lifecycle_state_name(state)));
    }
    case CorvelinRpcRequest::security_detect: {
      auto threats = co_await detect(core);
      // A failed pass is passed through unchanged as the error reply.
      if (!threats) co_return std::unexpected(std::move(threats.error()));
      co_return answer<CorvelinRpcRequest::security_detect>(std::move(*threats));
    }
    case CorvelinRpcRequest::security_metrics:
      co_return answer<CorvelinRpcRequest::security_metrics>(co_await metrics(core));
    case CorvelinRpcRequest::defense_status:
      co_return answer<CorvelinRpcRequest::defense_status>(co_await defense_status(core));
  }
  // Reached only when `request` holds a value none of the cases names; it is answered as liveness.
  co_return answer<CorvelinRpcRequest::health_liveness>(true);
}

// Only `method` and `public_call` are set; every other FrontCall field keeps its default.
FrontCall binary_front_call(CorvelinRpcRequest request) {
  FrontCall call;
  switch (request) {
    case CorvelinRpcRequest::health_liveness: call.method = method::kHealthLiveness; break;
    case CorvelinRpcRequest::health_readiness: call.method = method::kHealthReadiness; break;
    case CorvelinRpcRequest::health_check: call.method = method::kHealthCheck; break;
    case CorvelinRpcRequest::capabilities_list: call.method = method::kCapabilitiesList; break;
    case CorvelinRpcRequest::identity_get: call.method = method::kIdentityGet; break;
    case CorvelinRpcRequest::lifecycle_state: call.method = method::kLifecycleState; break;
    case CorvelinRpcRequest::security_detect: call.method = method::kSecurityDetect; break;
    case CorvelinRpcRequest::security_metrics: call.method = method::kSecurityMetrics; break;
    case CorvelinRpcRequest::defense_status: call.method = method::kDefenseStatus; break;
    case CorvelinRpcRequest::system_ping:
    case CorvelinRpcRequest::system_version:
      // Ping and version have no JSON-RPC method, so the binary method's own name is used and the
      // call is marked public.
      call.method = core::rpc_method_name(request);
      call.public_call = true;
      break;
  }
  return call;
}

Task<std::optional<binrpc::ServerError>> admit_binary_request(const Services& services,
                                                              const ConnectionContext& context,
                                                              CorvelinRpcRequest request) {
  const FrontCall call = binary_front_call(request);
  // On refusal the detail is the binary method name, then "refused:", then the front's message, so
  // the client sees which request was turned away.
  auto admitted = co_await admit(services, call, context);
  if (admitted) co_return std::nullopt;
  co_return binrpc::ServerError{static_cast<std::int32_t>(binrpc::ServerErrorKind::PermissionDenied),
                                fmt::format("{} refused: {}", core::rpc_method_name(request),
                                            admitted.error().message)};
}

}  // namespace corvelin::ipc
