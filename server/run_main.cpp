#include "server/run_main.hpp"

#include <variant>

#include "common/json_repeats.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "common/runtime.hpp"
#include "common/stdout.hpp"
#include "server/ipc/ipc_env.hpp"

namespace corvelin::server {
namespace {

// FAMILY_ID together with TESSALINE_INSECURE=1 is refused for every
// subcommand, before the command line is even read.
void environment_guard() {
  auto env = ipc::IpcEnvConfig::from_env();
  if (!env) {
    LOG_ERROR("corvelin", "{}", env.error().display());
    rt::exit_now(1);
  }
}

Cli parse_or_exit(const std::vector<std::string>& args) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    if (exit->to_stderr) {
      write_stderr(exit->text);
    } else {
      write_stdout(exit->text);
    }
    rt::exit_now(exit->status);
  }
  return std::get<Cli>(std::move(parsed));
}

// Every command reads JSON (requests, the quarantine file): the key that
// keeps its keys from colliding on purpose is drawn now, off any event loop
// that serves, not on first use.
void draw_keys_or_exit() {
  if (auto drawn = json::draw_repeat_key(); !drawn) {
    LOG_ERROR("corvelin", "Cannot start: no key for reading JSON: {}", drawn.error());
    rt::exit_now(1);
  }
}

}  // namespace

void init_logging() {
  if (!log::install(log::settings_from_env())) rt::abnormal_stop("Unable to install global subscriber");
}

Task<MainResult> run_main(std::vector<std::string> args) {
  init_logging();
  environment_guard();
  Cli cli = parse_or_exit(args);
  draw_keys_or_exit();
  co_return co_await std::visit(
      Overloaded{[](ServerArgs& a) { return run_server_command(std::move(a)); },
               [](HealthArgs&) { return run_health_command(); },
               [](ScanArgs&) { return run_scan_command(); },
               [](DetectArgs&) { return run_detect_command(); }},
      cli.command);
}

}  // namespace corvelin::server
