/*
 * Tests the server's command-line parsing. The local parse helper puts a program name in front of
 * the arguments and calls parse_cli, which returns either a Cli holding one subcommand's arguments
 * or a CliExit holding an exit status, a stream choice and a text. Bind modes are also checked on
 * their own, through parse_bind_mode and its error type. The other tests cover parsed server
 * options, defaults, the one-shot subcommands, and the exact exit and help texts for bad arguments
 * and help requests.
 */
#include "server/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvelin::server {
namespace {

// Takes the list by value so the program name can be inserted at its front, since parse_cli treats
// element 0 as the program name; tests then write only the arguments that follow it.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "corvelin-server");
  return parse_cli(args);
}

TEST(BindMode, ParsesAcceptedSpellingsAndRefusesTheRest) {
  struct Case {
    std::string_view input;
    std::optional<BindMode> expected;
  };
  // Accepted spellings ignore case and treat '-' and '_' alike ("UDS-Only", "uds_only"), and allow
  // the short forms "uds", "tcp" and "both" (which gives Fallback). Empty text, surrounding spaces
  // and "udsonly" without a separator are refused.
  const Case cases[] = {
      {"uds-only", BindMode::UdsOnly}, {"UDS-Only", BindMode::UdsOnly}, {"uds_only", BindMode::UdsOnly},
      {"uds", BindMode::UdsOnly},      {"TCP_ONLY", BindMode::TcpOnly}, {"tcp", BindMode::TcpOnly},
      {"both", BindMode::Fallback},    {"FallBack", BindMode::Fallback}, {"", std::nullopt},
      {" uds", std::nullopt},          {"udsonly", std::nullopt},       {"fallback ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_bind_mode(c.input);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.input;
      EXPECT_EQ(*r, *c.expected) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      // The error keeps the input exactly as given, so " uds" is reported with its leading space.
      EXPECT_EQ(r.error().value, c.input);
    }
  }
}

TEST(BindMode, ErrorTexts) {
  // The value holds a quote. display() shows it as it is, while debug() prints it as a quoted
  // string with a backslash before the quote.
  BindModeParseError e{"Side\"ways"};
  EXPECT_EQ(e.display(), "unknown bind mode: Side\"ways (expected: uds-only, tcp-only, fallback)");
  EXPECT_EQ(e.debug(), "BindModeParseError { value: \"Side\\\"ways\" }");
}

TEST(Cli, ServerOptionsTakeBothValueForms) {
  // Mixes both value forms. "--bind=" sets an empty address rather than failing, and "--port=+80"
  // accepts a leading plus and gives 80.
  auto r = parse({"server", "--bind-mode", "both", "--bind=", "--port=+80", "--socket", "/s/c.sock"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const auto& s = std::get<ServerArgs>(std::get<Cli>(r).command);
  EXPECT_EQ(s.bind_mode, BindMode::Fallback);
  EXPECT_EQ(s.bind, "");
  EXPECT_EQ(s.port, 80);
  EXPECT_EQ(s.socket, "/s/c.sock");
}

TEST(Cli, ServerWithoutOptionsTakesDefaults) {
  auto r = parse({"server"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const auto& s = std::get<ServerArgs>(std::get<Cli>(r).command);
  // Defaults are compared through their text forms (bind_mode_name, std::to_string), so the test
  // holds whatever the default values are.
  EXPECT_EQ(bind_mode_name(s.bind_mode), default_bind_mode());
  EXPECT_EQ(s.bind, default_listen_addr());
  EXPECT_EQ(std::to_string(s.port), default_port_text());
  EXPECT_FALSE(s.socket.has_value());
}

TEST(Cli, OneShotSubcommands) {
  EXPECT_TRUE(std::holds_alternative<HealthArgs>(std::get<Cli>(parse({"health"})).command));
  EXPECT_TRUE(std::holds_alternative<ScanArgs>(std::get<Cli>(parse({"scan"})).command));
  EXPECT_TRUE(std::holds_alternative<DetectArgs>(std::get<Cli>(parse({"detect"})).command));
}

TEST(Cli, ExitsWithStatusStreamAndText) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string_view needle;
  };
  // "--port -1" fails as a missing value because -1 reads as an option, whereas "--port=-1"
  // reaches the range check. Order matters with -h: a bad bind mode before it exits with status 2,
  // but -h first wins and prints help with status 0.
  const Case cases[] = {
      {{}, 2, true, "Usage: corvelin-server <COMMAND>"},
      {{"--version"}, 0, false, "corvelin-server 0.2.18\n"},
      {{"-h"}, 0, false, "Print help (see more with '--help')"},
      {{"--help"}, 0, false, "(Solvane server)"},
      {{"help", "server"}, 0, false, "          [default: "},
      {{"help", "help"}, 0, false, "Usage: corvelin-server help [COMMAND]..."},
      {{"server", "--port", "-1"}, 2, true, "a value is required for '--port <PORT>'"},
      {{"server", "--port=-1"}, 2, true, "-1 is not in 0..=65535"},
      {{"server", "--port="}, 2, true, "cannot parse integer from empty string"},
      {{"server", "--port", "99999999999999999999"}, 2, true, "number too large to fit in target type"},
      {{"server", "--port", "80", "extra"}, 2, true, "unexpected argument 'extra' found"},
      {{"server", "--bind", "a", "--bind=b"}, 2, true, "the argument '--bind <BIND>' cannot be used multiple times"},
      {{"server", "--bind-mode=x", "-h"}, 2, true, "unknown bind mode: x"},
      {{"server", "-h", "--bind-mode=x"}, 0, false, "[default: "},
      {{"scan", "extra"}, 2, true, "Usage: corvelin-server scan\n"},
      {{"--"}, 2, true, "requires a subcommand but one was not provided"},
      {{"help", "server", "x"}, 2, true, "unrecognized subcommand 'x'"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << ::testing::PrintToString(c.args);
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.to_stderr, c.to_stderr) << ::testing::PrintToString(c.args);
    EXPECT_NE(e.text.find(c.needle), std::string::npos) << e.text;
    // Every exit text ends with a newline, whichever stream it goes to.
    EXPECT_TRUE(e.text.ends_with("\n"));
  }
}

// Checks exact spacing, so the descriptions of options with names of different lengths start in
// the same column.
TEST(Cli, ShortServerHelpAlignsOptionColumns) {
  const auto parsed = parse({"server", "-h"});
  const auto& text = std::get<CliExit>(parsed).text;
  EXPECT_NE(text.find("      --bind-mode <BIND_MODE>  Transport bind mode (standard vantyl contract) [default: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      --socket <SOCKET>        Explicit UDS socket path (overrides ZARN-derived path)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace corvelin::server
