/*
 * Implements the remote lineage authority. verify puts the lineage id under "peer_id" and sends
 * one "lineage.verify" call to the stored endpoint, with the stored timeout and handshake flag. A
 * successful reply is read through is_family_answer. A missing endpoint and every failed call both
 * pass through unreachable, which logs at debug level and returns a CoreError integration error.
 */
#include "integrations/varnhold.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"
#include "integrations/rpc.hpp"

namespace corvelin::integrations {
namespace {

core::CoreError unreachable(const RpcError& error) {
  // Computed once, so the debug log and the returned error carry the same text.
  const std::string shown = error.display();
  LOG_DEBUG(kVarnholdTarget, "Lineage verification unavailable ({}), conservative deny", log::peer_text(shown));
  return core::CoreError::integration(fmt::format("lineage provider unreachable: {}", shown));
}

}  // namespace

RemoteLineageAuthority::RemoteLineageAuthority(std::optional<TransportEndpoint> provider_endpoint,
                                               std::uint64_t timeout_ms, bool zarn_handshake)
    : provider_endpoint_(std::move(provider_endpoint)), timeout_ms_(timeout_ms), zarn_handshake_(zarn_handshake) {}

Task<std::expected<bool, core::CoreError>> RemoteLineageAuthority::verify(std::string lineage_id) const {
  json::Json params = json::Json::object();
  params["peer_id"] = std::move(lineage_id);
  if (!provider_endpoint_) {
    co_return std::unexpected(unreachable(RpcError::io("no transport endpoint resolved")));
  }
  // Copied because verify is const and the member is const; the copy is then moved into the call.
  TransportEndpoint endpoint = *provider_endpoint_;
  std::optional<json::Json> call_params(std::move(params));
  const auto timeout = saturating_millis(timeout_ms_);
  auto reply = co_await RpcClient::dispatch_call(std::move(endpoint), "lineage.verify", std::move(call_params),
                                                 timeout, zarn_handshake_);
  if (!reply) co_return std::unexpected(unreachable(reply.error()));
  co_return is_family_answer(*reply);
}

bool is_family_answer(const json::Json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("is_family");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace corvelin::integrations
