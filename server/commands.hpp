#pragma once
// The four subcommands the command line dispatches to. Each returns success
// or the process error that ends the run.
#include <expected>

#include "common/asio.hpp"
#include "server/cli.hpp"
#include "server/process_error.hpp"

namespace corvelin::server {

using MainResult = std::expected<void, ProcessError>;

Task<MainResult> run_server_command(ServerArgs args);
Task<MainResult> run_health_command();
Task<MainResult> run_scan_command();
Task<MainResult> run_detect_command();

}  // namespace corvelin::server
