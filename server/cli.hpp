#pragma once
// The executable's command line: the four subcommands, the options of
// `server` with their help texts, and their defaults, which come from the
// environment (read once per process). Parsing is a pure function of the
// argument list: it yields the command, or what to print and the exit status
// (help, version, usage errors), which the caller carries out.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "server/ipc/bind_mode.hpp"

namespace corvelin::server {

// "uds-only", "tcp-only", "fallback".
std::string_view bind_mode_name(BindMode mode);

struct BindModeParseError {
  std::string value;  // the refused input, verbatim
  std::string display() const;
  std::string debug() const;
};

std::expected<BindMode, BindModeParseError> parse_bind_mode(std::string_view text);

// Defaults of --bind-mode, --bind and --port: computed from VANTYL_BIND_MODE,
// CORVELIN_LISTEN_ADDR and CORVELIN_PORT the first time they are asked for,
// then cached for the life of the process.
const std::string& default_bind_mode();
const std::string& default_listen_addr();
const std::string& default_port_text();

struct ServerArgs {
  BindMode bind_mode = BindMode::UdsOnly;
  std::string bind;
  std::uint16_t port = 0;
  std::optional<std::string> socket;
};
struct HealthArgs {};
struct ScanArgs {};
struct DetectArgs {};

using CliCommand = std::variant<ServerArgs, HealthArgs, ScanArgs, DetectArgs>;

struct Cli {
  CliCommand command;
};

// What the parser wants done instead of running a command.
struct CliExit {
  int status;            // 0 for help and version, 2 for usage errors
  bool to_stderr;        // usage errors and the no-argument help go to stderr
  std::string text;      // printed whole, ends with a newline
};

// `args` is the whole argument list, program name first.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace corvelin::server
