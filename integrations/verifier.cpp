#include "integrations/verifier.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "integrations/endpoints.hpp"
#include "integrations/socket_dir.hpp"
#include "integrations/zarn_client.hpp"

namespace corvelin::integrations {
namespace {

constexpr const char* kEndpointVar = "LINEAGE_ENDPOINT";
constexpr const char* kTransportVar = "LINEAGE_TRANSPORT";
constexpr std::uint64_t kDefaultTimeoutMs = 5000;

// LINEAGE_ENDPOINT when it is set, valid UTF-8 and not empty.
std::optional<std::string> lineage_endpoint_text() {
  auto value = env::var(kEndpointVar);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<TransportEndpoint> provider_endpoint_from_env() {
  if (auto from_json = endpoint_from_env(kTransportVar)) return from_json;
  // A configured host and port is the operator's choice even when it does
  // not parse: falling back to the socket would talk to another provider.
  if (auto text = lineage_endpoint_text()) return parse_host_port(*text);
  const std::string socket = lineage_socket_path();
  if (path_exists(socket)) return TransportEndpoint::uds(socket);
  return std::nullopt;
}

}  // namespace

std::string lineage_socket_path() { return fmt::format("{}/{}.sock", resolve_socket_dir(), "lineage-verification"); }

std::uint64_t integration_timeout_ms() {
  return env::unsigned_or("CORVELIN_INTEGRATION_TIMEOUT_MS", kDefaultTimeoutMs);
}

std::shared_ptr<const RemoteLineageAuthority> remote_verifier_from_env() {
  LOG_INFO(kVarnholdTarget, "Initializing remote lineage verifier from env");
  const std::uint64_t timeout_ms = integration_timeout_ms();
  auto endpoint = provider_endpoint_from_env();
  // The seed is only looked up when strict mode asks for the handshake.
  const bool zarn_handshake = strict_mode() && resolve_family_seed().has_value();
  return std::make_shared<const RemoteLineageAuthority>(std::move(endpoint), timeout_ms, zarn_handshake);
}

core::LineageVerifier choose_lineage_verifier() {
  // Both checks run every time, in this order.
  const bool endpoint_set = lineage_endpoint_text().has_value();
  const bool socket_present = path_exists(lineage_socket_path());
  if (endpoint_set || socket_present) {
    LOG_INFO(kVerifierTarget, "Remote lineage verifier available — using capability provider");
    return core::LineageVerifier::remote(remote_verifier_from_env());
  }
  LOG_DEBUG(kVerifierTarget, "No lineage provider discovered — using local conservative default");
  return core::LineageVerifier::local();
}

}  // namespace corvelin::integrations
