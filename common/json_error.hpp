#pragma once
// The error of reading JSON: a syntax fault found in text carries its line and
// column; a data fault found in an already parsed value (wrong type, missing
// field, ...) has none. The data-fault constructors here give every record
// reader the same message templates.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_write.hpp"

namespace corvelin::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 when the fault has no position
  std::size_t column = 0;
  // The read stopped because what it built would pass the message budget:
  // not a fault of the text, and not for the peer to be told of.
  bool over_budget = false;

  // Places the fault after the first `index` bytes of `text` (at most all
  // of it): lines counted by LF, the column by the bytes since the last LF.
  void place(std::string_view text, std::size_t index);

  // The message, then " at line L column C" when there is a position.
  std::string display() const;
  // Error("message", line: L, column: C)
  std::string debug() const;
};

// How a found value is named in data faults: boolean `true`, integer `5`,
// floating point `1.5`, string "abc", null, sequence, map.
std::string describe_unexpected(const Json& v);

// "invalid type: {found}, expected {expected}"
JsonError invalid_type(const Json& found, std::string_view expected);
JsonError invalid_type_desc(std::string_view unexpected, std::string_view expected);
// "invalid value: {found}, expected {expected}"
JsonError invalid_value(const Json& found, std::string_view expected);
JsonError invalid_value_desc(std::string_view unexpected, std::string_view expected);
// "invalid length {n}, expected {expected}"
JsonError invalid_length(std::size_t n, std::string_view expected);
// "missing field `name`" / "duplicate field `name`"
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);
// "{name} is longer than {max} bytes" / "{name} has more than {max} entries":
// a value past the maximum the service keeps of it.
JsonError too_long(std::string_view name, std::size_t max_bytes);
JsonError too_many(std::string_view name, std::size_t max_entries);
// "unknown field `name`, expected `a` or `b`" ("..., there are no fields"
// when nothing is expected); variants alike.
JsonError unknown_field(std::string_view name, std::span<const std::string_view> expected);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// The expectation list of unknown names: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

}  // namespace corvelin::json
