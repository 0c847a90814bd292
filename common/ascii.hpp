#pragma once
// ASCII-only text rules shared by every reader of settings and offers:
// lower-casing, case-insensitive comparison and splitting at commas. None of
// them looks at the locale, so a byte outside ASCII is always left as it is.
#include <string>
#include <string_view>

namespace corvelin::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Equal once both sides are lower-cased.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Calls `piece` with every piece between commas, empty ones included ("" is
// one empty piece, "a," two); stops early when `piece` returns false.
template <class Piece>
constexpr void for_each_comma_piece(std::string_view text, Piece&& piece) {
  for (;;) {
    const auto comma = text.find(',');
    if (!piece(text.substr(0, comma))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace corvelin::ascii
