#pragma once
// UTF-8 helpers shared by every text path: validation with the strict rules
// (no overlong forms, no surrogates, nothing above U+10FFFF), decoding one
// code point at a time, and a lossy copy that never fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvelin::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// The code point starting at s[i], or nothing when the bytes there are not
// one well-formed UTF-8 sequence.
std::optional<Decoded> decode(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// What is wrong with the first ill-formed sequence, nothing when the text is
// valid: "invalid utf-8 sequence of {n} bytes from index {i}", where n counts
// the bytes that cannot begin or continue any valid sequence (1 to 3), or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside
// a sequence that could still have been valid.
std::optional<std::string> describe_error(std::string_view s);

// Unicode category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Appends the UTF-8 encoding of a code point (which must be a scalar value).
void append(std::string& out, char32_t cp);

// A copy in which every ill-formed sequence is replaced by U+FFFD.
std::string to_lossy(std::string_view s);

}  // namespace corvelin::utf8
