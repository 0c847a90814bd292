#include "server/commands.hpp"

#include <fmt/format.h>

namespace corvelin::server {
namespace {

// The security core and the IPC server are not part of this build yet; a
// command without its body must fail plainly rather than pretend to work.
MainResult not_available(std::string_view command) {
  return std::unexpected(
      ProcessError::config(fmt::format("the {} command is not available in this build yet", command)));
}

}  // namespace

Task<MainResult> run_server_command(ServerArgs) { co_return not_available("server"); }
Task<MainResult> run_health_command() { co_return not_available("health"); }
Task<MainResult> run_scan_command() { co_return not_available("scan"); }
Task<MainResult> run_detect_command() { co_return not_available("detect"); }

}  // namespace corvelin::server
