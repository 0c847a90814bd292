#include "server/commands.hpp"

#include <fmt/format.h>

namespace corvelin::server {

// The IPC server is not part of this build yet; the command must fail
// plainly rather than pretend to serve.
Task<MainResult> run_server_command(ServerArgs) {
  co_return std::unexpected(ProcessError::config("the server command is not available in this build yet"));
}

}  // namespace corvelin::server
