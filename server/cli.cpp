/*
 * Parses the server's command line by hand into a Cli value, or into a CliExit carrying an exit
 * code, a flag and the text to print. parse_cli checks every argument for UTF-8 and answers
 * top-level help and version. It passes the arguments after the first subcommand word to the help,
 * server or plain subcommand parser. Help texts are built from the kSubcommands and server_options
 * tables, with columns aligned by rows. Option defaults come from the environment through
 * function-local statics, read once on first use.
 */
#include "server/cli.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/text_forms.hpp"
#include "common/version.hpp"
#include "common/utf8.hpp"

namespace corvelin::server {

// Canonical names; each is accepted back by parse_bind_mode, which default_bind_mode and
// parse_server rely on.
std::string_view bind_mode_name(BindMode mode) {
  switch (mode) {
    case BindMode::UdsOnly: return "uds-only";
    case BindMode::TcpOnly: return "tcp-only";
    case BindMode::Fallback: return "fallback";
  }
  // Reached only with a value outside the enumerators.
  return "uds-only";
}

std::string BindModeParseError::display() const {
  return fmt::format("unknown bind mode: {} (expected: uds-only, tcp-only, fallback)", value);
}

std::string BindModeParseError::debug() const {
  return "BindModeParseError { value: " + text::debug_str(value) + " }";
}

std::expected<BindMode, BindModeParseError> parse_bind_mode(std::string_view text) {
  // Folding lowercases ASCII and maps '-' to '_', e.g. "UDS-Only" → "uds_only" → UdsOnly; the
  // error keeps the unfolded text.
  std::string folded(text);
  for (char& c : folded) {
    c = ascii::to_lower(c);
    if (c == '-') c = '_';
  }
  if (folded == "uds" || folded == "uds_only") return BindMode::UdsOnly;
  if (folded == "tcp" || folded == "tcp_only") return BindMode::TcpOnly;
  if (folded == "both" || folded == "fallback") return BindMode::Fallback;
  return std::unexpected(BindModeParseError{std::string(text)});
}

const std::string& default_bind_mode() {
  // Read once per process: "Both" becomes "fallback", and an unknown value becomes "uds-only"
  // without any error.
  static const std::string value = [] {
    auto v = env::var("VANTYL_BIND_MODE");
    if (!v) return std::string("uds-only");
    auto mode = parse_bind_mode(*v);
    return std::string(mode ? bind_mode_name(*mode) : "uds-only");
  }();
  return value;
}

const std::string& default_listen_addr() {
  // Cached on first call; later changes to the variable are not seen.
  static const std::string value = env::var("CORVELIN_LISTEN_ADDR").value_or("127.0.0.1");
  return value;
}

const std::string& default_port_text() {
  static const std::string value = [] {
    // Kept as text because the help table shows defaults as strings; parse_server parses it back
    // into the port.
    return std::to_string(env::unsigned_or<std::uint16_t>("CORVELIN_PORT", 9750));
  }();
  return value;
}

namespace {

constexpr std::string_view kName = "corvelin-server";
constexpr std::string_view kAbout = "Corvelin — Reconnaissance & Automated Defense";
constexpr std::string_view kLongAbout =
    "Corvelin — Reconnaissance & Automated Defense (Solvane server)";
constexpr std::string_view kTopUsage = "corvelin-server <COMMAND>";

struct SubcommandDef {
  std::string_view name;
  std::string_view help;
};

constexpr std::array<SubcommandDef, 4> kSubcommands{{
    {"server", "Start the IPC server (JSON-RPC 2.0, standard vantyl startup contract)"},
    {"health", "One-shot health check (exits 0 if healthy)"},
    {"scan", "One-shot network scan (prints JSON to stdout)"},
    {"detect", "One-shot threat detection (prints JSON to stdout)"},
}};

// Enumerator values index both the given array in parse_server and server_options(), so the table
// order must match them.
enum class OptId { BindMode, Bind, Port, Socket };

struct OptionDef {
  OptId id;
  std::string_view flag;        // "--bind-mode"
  std::string_view value_name;  // "BIND_MODE"
  std::string_view short_help;
  std::array<std::string_view, 3> long_help;  // paragraphs; empty ones unused
  // Called for help text and in value_of; Socket leaves it null and is never defaulted.
  const std::string& (*default_text)();       // null: no default
};

const std::array<OptionDef, 4>& server_options() {
  static const std::array<OptionDef, 4> options{{
      {OptId::BindMode,
       "--bind-mode",
       "BIND_MODE",
       "Transport bind mode (standard vantyl contract)",
       {"Transport bind mode (standard vantyl contract).",
        "- `uds-only` (default): UDS only, zero-port standard. - `tcp-only`: TCP only "
        "(Android/Ostrafel where UDS is denied). - `fallback`: Both UDS + TCP (debug/standalone).",
        "Reads from `VANTYL_BIND_MODE` env var if not passed."},
       &default_bind_mode},
      {OptId::Bind,
       "--bind",
       "BIND",
       "TCP listen address",
       {"TCP listen address.",
        "Override with `CORVELIN_LISTEN_ADDR` env var or `--bind`. Defaults to `127.0.0.1` "
        "(localhost-only).",
        ""},
       &default_listen_addr},
      {OptId::Port,
       "--port",
       "PORT",
       "TCP port (used when bind-mode includes TCP)",
       {"TCP port (used when bind-mode includes TCP).", "Override with `CORVELIN_PORT` env var. Default: 9750.", ""},
       &default_port_text},
      {OptId::Socket,
       "--socket",
       "SOCKET",
       "Explicit UDS socket path (overrides ZARN-derived path)",
       {"Explicit UDS socket path (overrides ZARN-derived path).",
        "Example: `--socket /run/tarnith/corvelin.sock`", ""},
       nullptr},
  }};
  return options;
}

std::string option_label(const OptionDef& o) {
  return fmt::format("{} <{}>", o.flag, o.value_name);
}

// Rows of a help section, the right column aligned two blanks after the
// widest left column.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items) {
  // E.g. lefts "  -h, --help" (12 chars) and "  -V, --version" (15) give width 15, so the first
  // right text starts after 5 blanks; a row with empty right text gets no padding.
  std::size_t width = 0;
  for (const auto& [left, right] : items) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : items) {
    out += left;
    if (!right.empty()) {
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
  return out;
}

std::string top_help(bool long_form) {
  std::string out = fmt::format("{}\n\nUsage: {}\n\nCommands:\n", long_form ? kLongAbout : kAbout, kTopUsage);
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& s : kSubcommands) cmds.emplace_back("  " + std::string(s.name), std::string(s.help));
  cmds.emplace_back("  help", "Print this message or the help of the given subcommand(s)");
  out += rows(cmds);
  out += "\nOptions:\n";
  out += rows({{"  -h, --help", long_form ? "Print help (see a summary with '-h')"
                                          : "Print help (see more with '--help')"},
               {"  -V, --version", "Print version"}});
  return out;
}

std::string server_help(bool long_form) {
  // kSubcommands[0] must stay the server entry for this heading.
  std::string out = fmt::format("{}\n\nUsage: {} server [OPTIONS]\n\nOptions:\n", kSubcommands[0].help, kName);
  if (!long_form) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& o : server_options()) {
      std::string help(o.short_help);
      if (o.default_text) help += fmt::format(" [default: {}]", o.default_text());
      items.emplace_back("      " + option_label(o), help);
    }
    items.emplace_back("  -h, --help", "Print help (see more with '--help')");
    return out + rows(items);
  }
  // Long form: each non-empty paragraph is indented ten blanks, with a blank line between
  // paragraphs, then the default if any.
  for (const auto& o : server_options()) {
    out += "      " + option_label(o) + "\n";
    bool first = true;
    for (auto para : o.long_help) {
      if (para.empty()) continue;
      if (!first) out += "\n";
      out += fmt::format("          {}\n", para);
      first = false;
    }
    if (o.default_text) out += fmt::format("\n          [default: {}]\n", o.default_text());
    out += "\n";
  }
  out += "  -h, --help\n          Print help (see a summary with '-h')\n";
  return out;
}

std::string plain_subcommand_help(const SubcommandDef& s) {
  return fmt::format("{}\n\nUsage: {} {}\n\nOptions:\n  -h, --help  Print help\n", s.help, kName, s.name);
}

std::string help_subcommand_help() {
  return fmt::format(
      "Print this message or the help of the given subcommand(s)\n\nUsage: {} help [COMMAND]...\n\n"
      "Arguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
      kName);
}

CliExit usage_error(std::string_view message, std::string_view usage) {
  // Usage errors exit with 2 and the flag set; print results exit with 0 and the flag clear.
  return CliExit{2, true,
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage)};
}

CliExit print(std::string text) { return CliExit{0, false, std::move(text)}; }

const SubcommandDef* find_subcommand(std::string_view name) {
  for (const auto& s : kSubcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Reads a port the way the integer option reader does: a signed 64-bit
// decimal first, then the range check.
std::expected<std::uint16_t, std::string> parse_port_value(std::string_view text) {
  // E.g. "+80" → 80, "-0" → 0, "-5" → "-5 is not in 0..=65535", "70000" → "70000 is not in
  // 0..=65535", "8a" → invalid digit.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // magnitude * 10 + d stays within limit exactly when magnitude ≤ (limit - d) / 10; the
    // negative limit is one larger, as for the signed 64-bit minimum.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (magnitude > (limit - d) / 10) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + d;
  }
  if (negative && magnitude != 0) return std::unexpected(fmt::format("-{} is not in 0..=65535", magnitude));
  if (magnitude > 65535) return std::unexpected(fmt::format("{} is not in 0..=65535", magnitude));
  return static_cast<std::uint16_t>(magnitude);
}

std::variant<Cli, CliExit> parse_server(std::span<const std::string> args) {
  const std::string usage = fmt::format("{} server [OPTIONS]", kName);
  std::array<std::optional<std::string>, 4> given;
  ServerArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h") return print(server_help(false));
    if (a == "--help") return print(server_help(true));
    // A final bare "--" is ignored, while a "--" followed by something reports that next argument.
    // Any other word not starting with "--", including "-p", is unexpected.
    if (!a.starts_with("--") || a == "--") {
      const std::string_view shown = a == "--" && i + 1 < args.size() ? std::string_view(args[i + 1]) : a;
      if (a == "--" && i + 1 >= args.size()) continue;
      return usage_error(fmt::format("unexpected argument '{}' found", shown), usage);
    }
    // Flags match exactly, with or without "=value"; there are no abbreviations.
    const auto eq = a.find('=');
    const std::string_view flag = a.substr(0, eq);
    const OptionDef* def = nullptr;
    for (const auto& o : server_options()) {
      if (o.flag == flag) def = &o;
    }
    if (def == nullptr) return usage_error(fmt::format("unexpected argument '{}' found", flag), usage);
    std::string value;
    // The next argument becomes the value unless it starts with '-' and is longer than one byte.
    // So "--port -1" is a missing value, while "--port=-1" reaches the range check.
    if (eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return usage_error(
          fmt::format("a value is required for '{}' but none was supplied", option_label(*def)), usage);
    }
    auto& slot = given[static_cast<std::size_t>(def->id)];
    // Duplicates are caught per option id, whether given as "--x v" or "--x=v".
    if (slot) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_label(*def)),
                         usage);
    }
    // Values are checked as they are met, so the first bad one is reported.
    if (def->id == OptId::BindMode) {
      if (auto m = parse_bind_mode(value); !m) {
        return usage_error(
            fmt::format("invalid value '{}' for '{}': {}", value, option_label(*def), m.error().display()), usage);
      }
    } else if (def->id == OptId::Port) {
      if (auto p = parse_port_value(value); !p) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, option_label(*def), p.error()),
                           usage);
      }
    }
    // Bind and Socket values are stored unchecked.
    slot = std::move(value);
  }
  const auto value_of = [&](OptId id) -> std::string {
    const auto& v = given[static_cast<std::size_t>(id)];
    // Only called for options with a default_text; Socket has none and is read from given
    // directly.
    return v ? *v : server_options()[static_cast<std::size_t>(id)].default_text();
  };
  // The defaults are canonical texts, so these conversions cannot fail.
  out.bind_mode = parse_bind_mode(value_of(OptId::BindMode)).value_or(BindMode::UdsOnly);
  out.bind = value_of(OptId::Bind);
  out.port = parse_port_value(value_of(OptId::Port)).value_or(9750);
  out.socket = given[static_cast<std::size_t>(OptId::Socket)];
  return Cli{out};
}

std::variant<Cli, CliExit> parse_plain_subcommand(const SubcommandDef& s, std::span<const std::string> args) {
  for (const auto& a : args) {
    // Help anywhere among the arguments wins over an unexpected argument before it.
    if (a == "-h" || a == "--help") return print(plain_subcommand_help(s));
  }
  for (const auto& a : args) {
    // Every "--" is skipped, not just the first, so "health -- --" is accepted.
    if (a == "--") continue;
    return usage_error(fmt::format("unexpected argument '{}' found", a), fmt::format("{} {}", kName, s.name));
  }
  if (s.name == "health") return Cli{HealthArgs{}};
  if (s.name == "scan") return Cli{ScanArgs{}};
  // Reached for "detect", the only table entry left once server, health and scan are handled.
  return Cli{DetectArgs{}};
}

std::variant<Cli, CliExit> parse_help_subcommand(std::span<const std::string> args) {
  // "help" alone prints the long top help with exit 0.
  if (args.empty()) return print(top_help(true));
  const std::string& name = args[0];
  std::string text;
  if (name == "help") {
    text = help_subcommand_help();
  } else if (const SubcommandDef* s = find_subcommand(name)) {
    text = s->name == "server" ? server_help(true) : plain_subcommand_help(*s);
  } else {
    return usage_error(fmt::format("unrecognized subcommand '{}'", name), kTopUsage);
  }
  // The first name is judged before any extra: "help scan x" reports x, but "help nope x" reports
  // nope.
  if (args.size() > 1) return usage_error(fmt::format("unrecognized subcommand '{}'", args[1]), kTopUsage);
  return print(std::move(text));
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  // With only the program name, or none, the short top help comes back as an exit-2 result with
  // the flag set.
  if (args.size() <= 1) return CliExit{2, true, top_help(false)};
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Every argument after the program name is checked before any is interpreted, so "--help" with
    // a bad later argument still fails.
    if (!utf8::is_valid(args[i])) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", kTopUsage);
    }
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    const auto rest = args.subspan(i + 1);
    // Top-level flags are handled in order until the first subcommand word; flags after that word
    // belong to the subcommand's parser.
    if (a == "-h") return print(top_help(false));
    if (a == "--help") return print(top_help(true));
    if (a == "-V" || a == "--version") return print(fmt::format("{} {}\n", kName, VERSION));
    // A bare "--" ends the scan and leads to the missing-subcommand error below.
    if (a == "--") break;
    // A lone "-" is one byte long, so it skips this check and fails as an unrecognized subcommand.
    if (a.size() > 1 && a.front() == '-') {
      return usage_error(fmt::format("unexpected argument '{}' found", a), kTopUsage);
    }
    if (a == "help") return parse_help_subcommand(rest);
    if (a == "server") return parse_server(rest);
    if (const SubcommandDef* s = find_subcommand(a)) return parse_plain_subcommand(*s, rest);
    return usage_error(fmt::format("unrecognized subcommand '{}'", a), kTopUsage);
  }
  return usage_error(fmt::format("'{}' requires a subcommand but one was not provided", kName), kTopUsage);
}

}  // namespace corvelin::server
