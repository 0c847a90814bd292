/*
 * Reads environment variables and parses their text strictly. var treats a value that is not valid
 * UTF-8 as unset, and switch_on builds on it. parse_u64_max and parse_f64 check every character
 * before converting, so blanks, stray signs or trailing text give nothing rather than a partial
 * number. trim decodes code points from each end and strips Unicode white space.
 */
#include "common/env.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace corvelin::env {

std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  // Every reader built on var therefore falls back to its default for such a value.
  if (!utf8::is_valid(s)) return std::nullopt;
  return std::string(s);
}

bool switch_on(const char* name) {
  auto v = var(name);
  return v && *v == "1";
}

std::optional<std::uint64_t> parse_u64_max(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so value*10+digit never passes max. With max 255
    // and the text "256", value is 25 when the digit 6 arrives; (255-6)/10 is 24, and 25 > 24
    // refuses the text. With "255", (255-5)/10 is 25, which is not exceeded, and the result is
    // 255.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

std::size_t digits_at(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
  return n;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii::iequals(body, "inf") || ascii::iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ascii::iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const std::size_t int_digits = digits_at(body, i);
  i += int_digits;
  std::size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    frac_digits = digits_at(body, i);
    i += frac_digits;
  }
  // A lone "." or an empty body has no digits in either part and is refused, while ".5" and "5."
  // pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_digits = digits_at(body, i);
    if (exp_digits == 0) return std::nullopt;
    i += exp_digits;
  }
  // Anything left over, such as a blank or a second point, refuses the whole text.
  if (i != body.size()) return std::nullopt;
  // The syntax is checked above; strtod (C locale) rounds correctly and turns
  // an out-of-range magnitude into infinity or zero.
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto d = utf8::decode(s, begin);
    // Trimming stops at the first byte that does not begin a valid sequence, so invalid bytes are
    // never stripped.
    if (!d || !is_white_space(d->cp)) break;
    begin += d->len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = utf8::decode(s, start);
    // Trimming stops when the bytes from start do not decode to exactly the tail, as with a stray
    // continuation byte, and that tail stays in place.
    if (!d || start + d->len != end || !is_white_space(d->cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace corvelin::env
