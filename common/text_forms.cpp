#include "common/text_forms.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <system_error>

#include "common/utf8.hpp"

namespace corvelin::text {
namespace {

// Shortest round-trip digits of |v| (v finite, non-zero): value is
// 0.d1d2...dn * 10^point. A double needs at most 17 significant digits.
struct Shortest {
  char digits[17];
  std::size_t count;
  int point;
};

Shortest shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  Shortest d{};
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits[d.count++] = c;
  }
  int exp = 0;
  auto tail = s.substr(e + 1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  std::from_chars(tail.data(), tail.data() + tail.size(), exp);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  d.point = exp + 1;
  return d;
}

// Text in a caller's fixed buffer, with the members of std::string the
// layouts below use, so that the JSON form can be written without
// allocating. The caller's buffer holds the longest text it is given.
class FixedText {
 public:
  explicit FixedText(std::span<char> buf) : buf_(buf) {}
  void push_back(char c) { append(1, c); }
  void append(const char* text, std::size_t n) {
    assert(size_ + n <= buf_.size());
    std::copy_n(text, n, buf_.data() + size_);
    size_ += n;
  }
  void append(std::size_t n, char c) {
    assert(size_ + n <= buf_.size());
    std::fill_n(buf_.data() + size_, n, c);
    size_ += n;
  }
  std::size_t size() const { return size_; }

 private:
  std::span<char> buf_;
  std::size_t size_ = 0;
};

// Decimal layout without exponent; `min_fraction` adds ".0" to whole numbers.
template <class Out>
void append_decimal(Out& out, const Shortest& d, bool min_fraction) {
  const int n = static_cast<int>(d.count);
  if (d.point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits, d.count);
  } else if (d.point >= n) {
    out.append(d.digits, d.count);
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (min_fraction) out.append(".0", 2);
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, d.count - static_cast<std::size_t>(d.point));
  }
}

template <class Out>
void append_exponent(Out& out, const Shortest& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  char exp[8];
  const auto end = std::to_chars(exp, exp + sizeof exp, d.point - 1).ptr;
  out.append(exp, static_cast<std::size_t>(end - exp));
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

bool in_ranges(char32_t cp, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// Characters the debug form writes as \u{..}: controls, separators other than
// the plain space, format characters, private use, non-characters, and the
// common combining marks (which would otherwise attach to the quote).
bool needs_unicode_escape(char32_t cp) {
  if (utf8::is_control(cp)) return true;
  if (cp < 0xA0) return false;
  return in_ranges(cp, {{0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},
                        {0x483, 0x489},     {0x591, 0x5BD},     {0x600, 0x605},
                        {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
                        {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
                        {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
                        {0x205F, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},
                        {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
                        {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
                        {0xFFFE, 0xFFFF},   {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF}}) ||
         (cp & 0xFFFE) == 0xFFFE;
}

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = utf8::decode(s, i);
    char32_t cp = d ? d->cp : 0xFFFD;
    std::size_t len = d ? d->len : 1;
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          append_unicode_escape(out, cp);
        } else if (d) {
          out.append(s.substr(i, len));
        } else {
          utf8::append(out, cp);
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_str(out, s);
  return out;
}

std::string debug_opt_str(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(";
  append_debug_str(out, *s);
  out.push_back(')');
  return out;
}

std::string debug_f64(double v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return out;
  }
  const double mag = std::fabs(v);
  const Shortest d = shortest(v);
  if (mag >= 1e16 || mag < 1e-4) {
    append_exponent(out, d);
  } else {
    append_decimal(out, d, true);
  }
  return out;
}

std::string display_f64(double v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  append_decimal(out, shortest(v), false);
  return out;
}

std::string fixed_f64(double v, int precision) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  // glibc prints the exact binary value and breaks exact ties to even.
  int n = std::snprintf(nullptr, 0, "%.*f", precision, v);
  out.resize(static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data(), out.size(), "%.*f", precision, v);
  out.pop_back();
  return out;
}

std::size_t write_json_f64(std::span<char, kJsonF64MaxBytes> buf, double v) {
  FixedText out(buf);
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0", 3);
    return out.size();
  }
  // Plain decimal from 1e-5 up to (not including) 1e16, exponent outside:
  // at most "0.0000" and 17 digits, or 17 digits, a point, "e" and "-324".
  const Shortest d = shortest(v);
  if (d.point > -5 && d.point <= 16) {
    append_decimal(out, d, true);
  } else {
    append_exponent(out, d);
  }
  return out.size();
}

void append_json_f64(std::string& out, double v) {
  char buf[kJsonF64MaxBytes];
  out.append(buf, write_json_f64(buf, v));
}

void append_escaped_controls(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII and tab stay as they are: copied a run at a time, as
    // nearly every log line is nothing else.
    std::size_t plain = i;
    while (plain < s.size() && ((s[plain] >= 0x20 && s[plain] < 0x7F) || s[plain] == '\t')) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    auto d = utf8::decode(s, i);
    if (!d) {
      utf8::append(out, 0xFFFD);
      ++i;
      continue;
    }
    const char32_t cp = d->cp;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp != '\t' && (utf8::is_control(cp) || cp == 0x2028 || cp == 0x2029)) {
      append_unicode_escape(out, cp);
    } else {
      out.append(s.substr(i, d->len));
    }
    i += d->len;
  }
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped_controls(out, s);
  return out;
}

}  // namespace corvelin::text
