#include "common/ip_literal.hpp"

#include <string>
#include <system_error>

namespace corvelin {

std::optional<asio::ip::address> ip_address_literal(std::string_view host) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // The system parsers take C strings: a NUL byte would end the text early.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || (bracketed && !address.is_v6())) return std::nullopt;
  return address;
}

}  // namespace corvelin
