/*
 * Reduces a peer's source text to the key its refusals and quarantine are counted by. A bracketed
 * host loses its brackets and port, and asio turns a v4-mapped IPv6 address into dotted IPv4; any
 * other text is cut at its first ':'.
 */
#include "server/ipc/front/quarantine_key.hpp"

#include <optional>
#include <system_error>

#include "common/asio.hpp"

namespace corvelin::ipc {
namespace {

// "::ffff:a.b.c.d" (in any spelling of the mapped form) as "a.b.c.d".
std::optional<std::string> mapped_ipv4(std::string_view host) {
  std::error_code ec;
  const auto address = asio::ip::make_address_v6(std::string(host), ec);
  if (ec || !address.is_v4_mapped()) return std::nullopt;
  return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
}

}  // namespace

std::string quarantine_key(std::string_view source) {
  if (source.starts_with('[')) {
    const auto close = source.find(']');
    // Example: "[::1]:5000" has ']' at index 4, so the host is the three characters "::1"; with no
    // ']' the rest of the text is kept.
    const std::string_view host = source.substr(1, close == std::string_view::npos ? close : close - 1);
    if (auto v4 = mapped_ipv4(host)) return std::move(*v4);
    return std::string(host);
  }
  return std::string(source.substr(0, source.find(':')));
}

}  // namespace corvelin::ipc
