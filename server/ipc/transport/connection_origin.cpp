/*
 * Gives each connection origin its display and debug text.
 */
#include "server/ipc/transport/connection_origin.hpp"

namespace corvelin::ipc {

std::string_view origin_name(ConnectionOrigin origin) {
  switch (origin) {
    case ConnectionOrigin::Unix: return "Unix";
    case ConnectionOrigin::Loopback: return "Loopback";
    case ConnectionOrigin::Remote: return "Remote";
  }
  // A value outside the enum's three reads as Remote.
  return "Remote";
}

}  // namespace corvelin::ipc
