/*
 * Tells apart a decimal that a double cannot hold by the decimal place of its first significant
 * digit. A positive place means it is too large; otherwise it reads as zero.
 */
#include "common/json_exact.hpp"

#include <algorithm>
#include <cstdint>

namespace corvelin::json::reading {

bool past_double_range(std::string_view t) {
  if (t.front() == '-') t.remove_prefix(1);
  const auto e = t.find_first_of("eE");
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    // The exponent saturates at 10^12, so a long exponent string cannot overflow, and any such
    // magnitude is still far past either range end.
    for (char c : digits) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000'000);
    if (negative) exp = -exp;
  }
  const std::string_view mantissa = t.substr(0, e);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  // For example, 1e400 gives 1 + 400 > 0, so it is too large, while 12e-400 gives 2 - 400, so it
  // is too small.
  if (whole != "0") return static_cast<std::int64_t>(whole.size()) + exp > 0;
  if (dot == std::string_view::npos) return false;
  const auto first = mantissa.find_first_not_of('0', dot + 1);
  if (first == std::string_view::npos) return false;
  return exp - static_cast<std::int64_t>(first - dot - 1) > 0;
}

}  // namespace corvelin::json::reading
