/*
 * Makes one outbound JSON-RPC call to the handshake provider and decides, on each call, whether it
 * goes through the client handshake. provider_caller fixes an endpoint into a ProviderCall so that
 * later calls only pass method, params and share. The loopback test accepts "localhost" in any
 * case or a literal loopback address.
 */
#include "server/ipc/zarn/provider.hpp"

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "integrations/rpc.hpp"
#include "integrations/zarn_client.hpp"

namespace corvelin::ipc::zarn {
namespace {

bool is_loopback_host(std::string_view host) {
  // Strips the brackets of an IPv6 literal, so "[::1]" is tested as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii::iequals(host, "localhost")) return true;
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool provider_call_handshake_flag() {
  return integrations::strict_mode() && integrations::resolve_family_seed().has_value();
}

Task<std::expected<json::Json, TransportError>> call_provider(integrations::TransportEndpoint endpoint,
                                                              std::string method, json::Json params,
                                                              MessageGuard* share) {
  // The flag is evaluated anew for each call, not once when the caller is built.
  const bool handshake = provider_call_handshake_flag();
  auto result = co_await integrations::RpcClient::dispatch_call(
      endpoint, std::move(method), std::move(params),
      std::chrono::duration_cast<std::chrono::milliseconds>(PROVIDER_CALL_TIMEOUT), handshake, share);
  if (!result) {
    co_return std::unexpected(TransportError::provider(fmt::format("{}: {}", endpoint.debug(), result.error().display())));
  }
  co_return std::move(*result);
}

ProviderCall provider_caller(integrations::TransportEndpoint endpoint) {
  // The lambda holds its own endpoint, and each call hands call_provider a copy of it.
  return [endpoint = std::move(endpoint)](std::string method, json::Json params, MessageGuard* share) {
    return call_provider(endpoint, std::move(method), std::move(params), share);
  };
}

bool seed_travels_in_clear(const integrations::TransportEndpoint& endpoint) {
  const auto* tcp = endpoint.as_tcp();
  return tcp != nullptr && !is_loopback_host(tcp->host);
}

void warn_if_seed_travels_in_clear(const integrations::TransportEndpoint& endpoint) {
  if (!seed_travels_in_clear(endpoint)) return;
  LOG_WARN(kZarnTarget,
           "ZARN provider {} is reached over TCP to a host that is not loopback — the family seed travels to it "
           "in clear text",
           endpoint.debug());
}

}  // namespace corvelin::ipc::zarn
