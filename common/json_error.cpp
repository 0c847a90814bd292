/*
 * Builds JsonError values with their fixed message texts and renders them. The message builders
 * (invalid_type, invalid_value, missing_field and the rest) fill only the message. place later
 * sets line and column from the text and a byte index, and display adds the position only once
 * line is set. describe_unexpected names a found value the way those messages quote it.
 */
#include "common/json_error.hpp"

#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "common/text_forms.hpp"

namespace corvelin::json {
namespace {

// Infinities and NaN get no ".0", since isfinite excludes them.
std::string float_description(double v) {
  std::string s = text::display_f64(v);
  // A whole float still reads as a float: 1.0, not 1.
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

JsonError unknown_name(std::string_view what, std::string_view name,
                       std::span<const std::string_view> expected, std::string_view none) {
  // With no names to offer, the fixed `none` text ends the message instead of an empty list.
  if (expected.empty()) return {fmt::format("unknown {} `{}`, {}", what, name, none)};
  return {fmt::format("unknown {} `{}`, expected {}", what, name, one_of(expected))};
}

}  // namespace

void JsonError::place(std::string_view text, std::size_t index) {
  line = 1;
  column = 0;
  for (std::size_t k = 0; k < index && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", text::debug_str(message), line, column);
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      // Signed and unsigned stores both read as "integer".
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_description(v.get<double>()));
    case Json::value_t::string:
      return "string " + text::debug_str(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    // Null and discarded values both fall through to the "null" return after the switch.
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

JsonError invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_desc(describe_unexpected(found), expected);
}

JsonError invalid_type_desc(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

JsonError invalid_value(const Json& found, std::string_view expected) {
  return invalid_value_desc(describe_unexpected(found), expected);
}

JsonError invalid_value_desc(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

JsonError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

JsonError missing_field(std::string_view name) {
  return {fmt::format("missing field `{}`", name)};
}

JsonError duplicate_field(std::string_view name) {
  return {fmt::format("duplicate field `{}`", name)};
}

JsonError too_long(std::string_view name, std::size_t max_bytes) {
  return {fmt::format("{} is longer than {} bytes", name, max_bytes)};
}

JsonError too_many(std::string_view name, std::size_t max_entries) {
  return {fmt::format("{} has more than {} entries", name, max_entries)};
}

JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name("field", name, expected, "there are no fields");
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name("variant", name, expected, "there are no variants");
}

// Two names are joined with "or"; three or more become "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

}  // namespace corvelin::json
