/*
 * Turns a comma-separated filter value into directives and decides, per event, whether it passes.
 * parse runs parse_directive on each trimmed piece, then order_by_specificity puts the most
 * specific directive first and records the highest level in max_. enabled rejects anything above
 * max_ at once, then takes the first directive whose target prefix and span condition match.
 * from_env_value gives the info filter when the value is unset or unreadable, and a filter with no
 * directives, which passes nothing, when it is empty.
 */
#include "common/ascii.hpp"
#include "common/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

namespace corvelin::log {

namespace {

constexpr std::uint8_t kOff = 0;
constexpr std::uint8_t kTrace = static_cast<std::uint8_t>(Level::Trace);

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> parse_level(std::string_view s) {
  s = trim_blanks(s);
  // A single digit is the level number itself, so "3" means Info and "0" means off.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<std::uint8_t>(s[0] - '0');
  // The index of each word is its level number, the same values the Level enum uses.
  static constexpr std::array<std::string_view, 6> kWords{"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (ascii::iequals(s, kWords[i])) return static_cast<std::uint8_t>(i);
  }
  // The spelling operators reach for first; as a target name it would
  // match nothing and silence every line.
  if (ascii::iequals(s, "warning")) return static_cast<std::uint8_t>(Level::Warn);
  return std::nullopt;
}

// Target, span and field names: no blanks, controls or syntax characters.
bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Rejects the space, every control below it, and DEL.
    if (u <= 0x20 || u == 0x7F) return false;
    if (std::string_view("=[]{},\"").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// `name` or `name=value`; the value may be anything but braces.
bool is_field_condition(std::string_view s) {
  const auto eq = s.find('=');
  if (!is_name(s.substr(0, eq))) return false;
  if (eq == std::string_view::npos) return true;
  const auto value = s.substr(eq + 1);
  return !value.empty() && value.find_first_of("{}") == std::string_view::npos;
}

}  // namespace

bool Filter::parse_span_condition(std::string_view text, Directive& d) {
  const auto brace = text.find('{');
  const auto name = text.substr(0, brace);
  if (brace == std::string_view::npos) {
    if (!is_name(name)) return false;
  } else {
    // The name may be empty only when braces follow, as in "{x=1}", which means any span.
    if (!name.empty() && !is_name(name)) return false;
    if (text.back() != '}') return false;
    // Takes the text between the braces: for "a{x=1}" the brace is at 1 and the size is 6, giving
    // substr(2, 3) = "x=1". Empty braces fail, because is_name rejects "".
    if (!is_field_condition(text.substr(brace + 1, text.size() - brace - 2))) return false;
  }
  // Only the name is stored, and an empty name matches any span; the field condition is checked
  // for shape and then dropped.
  d.span = std::string(name);
  return true;
}

std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  Directive d;
  d.level = kTrace;  // a directive without a level lets every level through
  std::string_view target;
  std::optional<std::string_view> level_text;
  if (const auto open = piece.find('['); open != std::string_view::npos) {
    const auto close = piece.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    const auto after = piece.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != '=') return std::nullopt;
      level_text = after.substr(1);
    }
    if (!parse_span_condition(piece.substr(open + 1, close - open - 1), d)) return std::nullopt;
    target = trim_blanks(piece.substr(0, open));
  } else if (const auto eq = piece.find('='); eq != std::string_view::npos) {
    target = trim_blanks(piece.substr(0, eq));
    if (target.empty()) return std::nullopt;
    level_text = piece.substr(eq + 1);
  } else if (auto level = parse_level(piece)) {
    d.level = *level;
    return d;
  } else {
    target = piece;
  }
  if (!target.empty()) {
    if (!is_name(target)) return std::nullopt;
    d.target = std::string(target);
  }
  if (level_text) {
    auto level = parse_level(*level_text);
    if (!level) return std::nullopt;
    d.level = *level;
  }
  return d;
}

void Filter::order_by_specificity() {
  // Specificity: a longer target beats a shorter one and any target beats
  // none; at equal target a span condition beats none, a named span beats
  // any span. Among equals the directive written last wins.
  auto key = [](const Directive& d) {
    // A set target is never empty, so its size plus one always ranks above the 0 of no target;
    // "net" gives 4.
    const std::size_t target = d.target ? d.target->size() + 1 : 0;
    const int span = d.span ? (d.span->empty() ? 1 : 2) : 0;
    return std::tuple(target, span);
  };
  // Reversing first means the stable sort keeps later-written directives ahead of earlier ones
  // with an equal key, so the last one written wins.
  std::reverse(directives_.begin(), directives_.end());
  std::stable_sort(directives_.begin(), directives_.end(),
                   [&](const Directive& a, const Directive& b) { return key(a) > key(b); });
  max_ = kOff;
  for (const auto& d : directives_) max_ = std::max(max_, d.level);
}

std::optional<Filter> Filter::parse(std::string_view value) {
  Filter f;
  bool readable = true;
  ascii::for_each_comma_piece(value, [&](std::string_view text) {
    const auto piece = trim_blanks(text);
    if (piece.empty()) return true;
    auto d = parse_directive(piece);
    if (d) f.directives_.push_back(std::move(*d));
    // On a bad piece the callback returns false.
    readable = d.has_value();
    return readable;
  });
  if (!readable) return std::nullopt;
  f.order_by_specificity();
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back(Directive{std::nullopt, std::nullopt, static_cast<std::uint8_t>(Level::Info)});
  f.order_by_specificity();
  return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (!value) return info();
  if (value->empty()) return Filter{};
  if (auto f = parse(*value)) return std::move(*f);
  return info();
}

bool Filter::enabled(Level level, std::string_view target, std::string_view span_name) const noexcept {
  const auto wanted = static_cast<std::uint8_t>(level);
  // Levels rise with verbosity, so a level above every directive's level cannot pass.
  if (wanted > max_) return false;
  for (const auto& d : directives_) {
    if (d.target && !target.starts_with(*d.target)) continue;
    // A span-conditioned directive is skipped outside any span, and also when it names a different
    // span.
    if (d.span && (span_name.empty() || (!d.span->empty() && *d.span != span_name))) continue;
    // The first match decides even when it refuses: with "info,noisy=off", "noisy" is sorted first
    // with level 0, so every event of a target starting with "noisy" is dropped.
    return wanted <= d.level;
  }
  return false;
}

std::optional<Level> Filter::max_level() const noexcept {
  // A max_ of 0 means no directive lets any level through.
  if (max_ == kOff) return std::nullopt;
  return static_cast<Level>(max_);
}

}  // namespace corvelin::log
