/*
 * Checks how a log filter, built from the value of an environment variable, decides whether an
 * event of a given level, target and span passes. Unset or unparsable values fall back to an
 * info-level filter through from_env_value, while parse itself returns no value for any malformed
 * directive. max_level reports the most verbose level that any directive could let through, or
 * nullopt when none lets anything through. Each table row builds its own filter and queries it
 * once, so no row depends on another.
 */
#include "common/log_filter.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvelin::log {
namespace {

// One table row: the raw variable, the event to test, and whether enabled must let it through; the
// views point at literals in the table.
struct Outcome {
  std::optional<std::string> value;  // the filter variable; nullopt = unset
  Level level;
  std::string_view target;
  std::string_view span;
  bool passes;
};

TEST(LogFilter, OutcomesOfTheFilterVariable) {
  using L = Level;
  // "corvelin[rpc" has an unclosed bracket, so the whole value is rejected and the info default
  // applies rather than a partial filter.
  const Outcome cases[] = {
      // Unset, or anything unparsable: "info" for every target.
      {std::nullopt, L::Info, "corvelin", "", true},
      {std::nullopt, L::Error, "corvelin_core::defense", "", true},
      {std::nullopt, L::Debug, "corvelin", "", false},
      {"debug,corvelin=loud", L::Debug, "corvelin", "", false},
      {"debug,corvelin=loud", L::Info, "corvelin", "", true},
      {"corvelin[rpc", L::Info, "corvelin", "", true},
      // Empty: nothing at all, ERROR included; so do only-empty pieces.
      {"", L::Error, "corvelin", "", false},
      {",,", L::Error, "corvelin", "", false},
      {"off", L::Error, "corvelin", "", false},
      {"0", L::Error, "corvelin", "", false},
      // A level alone applies to every target.
      {"debug", L::Debug, "corvelin_integrations::varnhold", "", true},
      {"debug", L::Trace, "corvelin", "", false},
      {"DeBuG", L::Debug, "corvelin", "", true},
      {"3", L::Info, "corvelin", "", true},
      {"3", L::Debug, "corvelin", "", false},
      {" warn , ", L::Warn, "corvelin", "", true},
      // A target matches every target that begins with it, as plain text.
      {"corvelin_core=debug,warn", L::Debug, "corvelin_core", "", true},
      {"corvelin_core=debug,warn", L::Debug, "corvelin_core::defense", "", true},
      {"corvelin_core=debug,warn", L::Info, "corvelin", "", false},
      {"corvelin_core=debug,warn", L::Warn, "corvelin", "", true},
      {"corvelin_core=debug,warn", L::Trace, "corvelin_core", "", false},
      {"corvelin=debug", L::Debug, "corvelin_core", "", true},
      {"corvelin::ipc=trace", L::Trace, "corvelin::ipc::server", "", true},
      {"corvelin::ipc=trace", L::Trace, "corvelin::ipc", "", true},
      {"corvelin::ipc=trace", L::Error, "corvelin", "", false},
      {"corvelin::ipc=trace", L::Error, "corvelin_core", "", false},
      {"corvelin_core", L::Trace, "corvelin_core::threats", "", true},
      {"corvelin_core", L::Error, "corvelin", "", false},
      // "warning" is the level warn, alone or after a target; any other bare
      // word, a near-miss included, is a target that matches nothing here.
      {"warning", L::Warn, "corvelin", "", true},
      {"warning", L::Info, "corvelin", "", false},
      {"WARNING", L::Error, "corvelin_core::defense", "", true},
      {"info,corvelin_core=Warning", L::Warn, "corvelin_core::defense", "", true},
      {"info,corvelin_core=Warning", L::Info, "corvelin_core::defense", "", false},
      {"info,corvelin_core=Warning", L::Info, "corvelin", "", true},
      {"warnings", L::Error, "corvelin", "", false},
      {"verbose", L::Error, "corvelin", "", false},
      // The longest target decides, whatever the order of the directives.
      {"corvelin=trace,corvelin_core=off", L::Error, "corvelin_core::defense", "", false},
      {"corvelin_core=off,corvelin=trace", L::Error, "corvelin_core::defense", "", false},
      {"corvelin_core=off,corvelin=trace", L::Trace, "corvelin::ipc", "", true},
      {"trace,corvelin=error", L::Warn, "corvelin", "", false},
      // Of two directives for the same target, the later one holds.
      {"info,debug", L::Debug, "corvelin", "", true},
      {"debug,info", L::Debug, "corvelin", "", false},
      // Span conditions apply only inside a span of that name.
      {"warn,corvelin[rpc]=trace", L::Trace, "corvelin", "rpc", true},
      {"warn,corvelin[rpc]=trace", L::Trace, "corvelin", "", false},
      {"warn,corvelin[rpc]=trace", L::Trace, "corvelin", "other", false},
      {"warn,corvelin[rpc]=trace", L::Warn, "corvelin", "other", true},
      {"corvelin=info,corvelin[rpc]=off", L::Error, "corvelin", "rpc", false},
      {"corvelin=info,corvelin[rpc]=off", L::Error, "corvelin", "", true},
      {"info,[rpc{method=ping}]=debug", L::Debug, "binrpc", "rpc", true},
      {"info,[{method}]=debug", L::Debug, "binrpc", "anything", true},
      {"info,[{method}]=debug", L::Debug, "binrpc", "", false},
  };
  for (const auto& c : cases) {
    // A fresh filter per row, so a directive from one row never carries into the next.
    const Filter f = Filter::from_env_value(c.value);
    // The value is printed quoted or as "unset", so an empty string and an unset variable read
    // differently in a failure message.
    EXPECT_EQ(f.enabled(c.level, c.target, c.span), c.passes)
        << "value=" << (c.value ? "\"" + *c.value + "\"" : std::string("unset")) << " level="
        << static_cast<int>(c.level) << " target=" << c.target << " span=" << c.span;
  }
}

TEST(LogFilter, ParseRejectsBadPieces) {
  // Each value must be rejected whole: unknown level words, empty targets or levels, a numeric
  // level above 5 (while "5" is accepted), a second '=', unclosed or empty brackets, empty or
  // unfinished field braces, spaces or quotes inside a target, and braces outside brackets.
  const std::string_view bad[] = {
      "corvelin=loud", "=debug",          "debug,=",       "corvelin=",        "a b=info",
      "corvelin=6",    "corvelin=debug=x", "corvelin[rpc",  "corvelin[]=info",  "corvelin[rpc]x",
      "[rpc]=loud",    "[rpc{}]=info",     "[rpc{a=}]=info", "[rpc{a}=info",    "a\"b=info",
      "x{y}=info",
  };
  for (auto v : bad) EXPECT_FALSE(Filter::parse(v).has_value()) << v;
}

TEST(LogFilter, ParseAcceptsDirectiveForms) {
  // Accepted forms include the empty value, numeric and mixed-case levels, empty pieces between
  // commas, bare targets, span-only directives with or without a level, and spaces around names
  // and '='.
  const std::string_view good[] = {
      "",          "off",      "5",          "TRACE",  "Info,,warn",          "corvelin::ipc",
      "[rpc]",     "[rpc]=4",  "corvelin_core::defense=Error",           "corvelin[rpc{method=x}]=debug",
      " corvelin = debug ",
  };
  for (auto v : good) EXPECT_TRUE(Filter::parse(v).has_value()) << v;
}

TEST(LogFilter, MaxLevelBoundsEveryDirective) {
  // An empty value and one where every directive is off both let nothing through, so there is no
  // bound.
  EXPECT_EQ(Filter::from_env_value(std::string("")).max_level(), std::nullopt);
  EXPECT_EQ(Filter::from_env_value(std::string("off,corvelin=0")).max_level(), std::nullopt);
  // Unset falls back to the info filter, so the bound is Info.
  EXPECT_EQ(Filter::from_env_value(std::nullopt).max_level(), Level::Info);
  EXPECT_EQ(Filter::from_env_value(std::string("corvelin_core=debug,warn")).max_level(), Level::Debug);
  // A span-conditioned directive still counts: trace inside "rpc" spans lifts the bound above the
  // error default.
  EXPECT_EQ(Filter::from_env_value(std::string("error,[rpc]=trace")).max_level(), Level::Trace);
}

}  // namespace
}  // namespace corvelin::log
