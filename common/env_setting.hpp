#pragma once
// Settings read once, at start: a value of the wrong form is never taken
// silently. It gives the default, after one WARN naming the variable, its
// value and the default; an unset variable (or one not valid UTF-8) gives
// the default without a word.
#include <concepts>
#include <string_view>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin::env {

// "ignoring malformed env var NAME=VALUE, using the default SHOWN"; the
// logger escapes control characters of the value itself.
template <class Shown>
void warn_malformed(const char* name, std::string_view value, const Shown& shown) {
  LOG_WARN(kConfigTarget, "ignoring malformed env var {}={}, using the default {}", name, value, shown);
}

// The variable as `parse` reads it (an empty optional for a wrong form),
// else `fallback`; `shown` is how the WARN writes the default.
template <class T, class Parse, class Shown>
T setting(const char* name, T fallback, Parse parse, const Shown& shown) {
  const auto raw = var(name);
  if (!raw) return fallback;
  if (auto value = parse(std::string_view(*raw))) return static_cast<T>(*std::move(value));
  warn_malformed(name, *raw, shown);
  return fallback;
}

// An unsigned decimal that fits T.
template <std::unsigned_integral T>
T unsigned_setting(const char* name, T fallback) {
  return setting(name, fallback, [](std::string_view s) { return parse_unsigned<T>(s); }, fallback);
}

}  // namespace corvelin::env
