#pragma once
// A TCP host written as an IP address, so that connecting or binding needs no
// lookup: the one reading of such a host for every side that takes one.
#include <optional>
#include <string_view>

#include "common/asio.hpp"

namespace corvelin {

// IPv4 in dotted decimal, or IPv6 bare or in square brackets, with an
// optional scope after "%". Nothing for host names and anything else
// (brackets around an IPv4 address included).
std::optional<asio::ip::address> ip_address_literal(std::string_view host);

}  // namespace corvelin
