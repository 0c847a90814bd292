/*
 * Strict UTF-8 handling. decode reads one code point and then rejects overlong forms, surrogates
 * and values above U+10FFFF; is_valid and to_lossy walk a text through it. describe_error applies
 * the same rules byte by byte through lead_of, so that it can name the offset and byte count of
 * the first failure. append encodes a code point, and to_lossy uses it to write U+FFFD.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvelin::utf8 {

std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Written as a difference because i < size here, so no sum can overflow; a truncated sequence
  // yields nothing.
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot exclude every bad value: E0 80 80 assembles 0, below min 0x800, so
  // it is overlong, and ED A0 80 assembles 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: host files such as /proc/stat are
    // kilobytes of ASCII, read on every detection pass.
    if (s.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      // A word with no high bit set is eight ASCII bytes in either byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode(s, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

namespace {

// The width a lead byte announces (0: it cannot lead) and the range its
// first continuation byte must fall in, which excludes overlong forms,
// surrogates and code points above U+10FFFF.
struct Lead {
  std::size_t len;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

std::optional<std::string> describe_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(b0);
    if (lead.len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    for (std::size_t k = 1; k < lead.len; ++k) {
      // Reaching the end before the sequence closes reports incomplete, even when the continuation
      // bytes seen so far fit.
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(s[i + k]);
      // Only the first continuation byte must fall in the lead's range; later ones need only the
      // 10xxxxxx pattern. At a failure, k counts the bytes before the bad one: E0 9F fails at k of
      // 1, since 0x9F is below 0xA0, giving "sequence of 1 bytes".
      const bool fits = k == 1 ? (b >= lead.lo && b <= lead.hi) : (b & 0xC0) == 0x80;
      if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += lead.len;
  }
  return std::nullopt;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode(s, i);
    if (d) {
      out.append(s.substr(i, d->len));
      i += d->len;
    } else {
      // Only one byte is skipped, so decoding resumes at the next byte: C3 41 gives U+FFFD and
      // then A.
      append(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

}  // namespace corvelin::utf8
