#pragma once
// The asynchronous main body: logging set-up, the environment guard, the
// command line, and the dispatch to one subcommand. The guard, usage errors,
// help and version end the process from here; everything else returns.
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "server/commands.hpp"

namespace corvelin::server {

// Installs the process-wide log subscriber from NO_COLOR and CORVELIN_LOG;
// a second installation is an abnormal stop.
void init_logging();

Task<MainResult> run_main(std::vector<std::string> args);

}  // namespace corvelin::server
