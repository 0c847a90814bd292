#pragma once
// Which log events pass: a list of directives (a level, a target, target=level,
// optionally limited to events inside a named span), of which the most
// specific one that matches an event decides. No matching directive: dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

class Filter {
 public:
  // Comma-separated directives; empty pieces (after trimming blanks) are
  // skipped. Each piece is `level`, `target` (every level), `target=level`,
  // or any of these with a span condition: `target[span]=level`,
  // `[span{field=value}]=level`. A target matches every target that begins
  // with it. Levels: off, error, warn (or warning), info, debug, trace in any
  // letter case, or 0 (off) to 5 (trace); any other bare word is a target.
  // Nothing when any piece fails to parse.
  static std::optional<Filter> parse(std::string_view value);

  // The filter for the filter variable's value: unset gives "info", empty
  // lets nothing through, and a value with any bad piece is discarded
  // silently for "info".
  static Filter from_env_value(const std::optional<std::string>& value);

  // Events at INFO, WARN and ERROR of every target.
  static Filter info();

  // span_name is the name of the span the event happens inside, empty when
  // none; only then do span-conditioned directives apply.
  bool enabled(Level level, std::string_view target, std::string_view span_name = {}) const noexcept;

  // The most verbose level any directive lets through; nothing when no event
  // can pass. A cheap bound checked before the directives.
  std::optional<Level> max_level() const noexcept;

 private:
  struct Directive {
    std::optional<std::string> target;
    // Span condition: the span's name, empty for any span. Field conditions
    // are accepted by the parser but do not narrow the match.
    std::optional<std::string> span;
    std::uint8_t level = 0;  // 0 = off, else a Level value
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  static bool parse_span_condition(std::string_view text, Directive& d);
  void order_by_specificity();

  std::vector<Directive> directives_;  // most specific first
  std::uint8_t max_ = 0;               // max level over directives_, 0 = none
};

}  // namespace corvelin::log
