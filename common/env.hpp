#pragma once
// Readers of environment settings. A value that is not valid UTF-8 counts as
// unset everywhere. Numbers are strict: unsigned decimals take one optional
// leading "+" and digits only (no blanks, no "-", no wrap-around); floats take
// the usual syntax (sign, point, exponent, inf, infinity, nan).
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvelin::env {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> var(const char* name);

// True exactly when the variable holds "1".
bool switch_on(const char* name);

std::optional<std::uint64_t> parse_u64_max(std::string_view s, std::uint64_t max);

template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
  auto v = parse_u64_max(s, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// The variable read as an unsigned decimal; `fallback` when it is unset, not
// valid UTF-8 or not a number that fits T. Nothing is logged.
template <std::unsigned_integral T>
T unsigned_or(const char* name, T fallback) {
  const auto value = var(name);
  if (!value) return fallback;
  return parse_unsigned<T>(*value).value_or(fallback);
}

// Decimal float syntax: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits],
// or inf / infinity / nan in any letter case. No blanks. A magnitude beyond
// the range gives an infinity.
std::optional<double> parse_f64(std::string_view s);

// The text without Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace corvelin::env
