#pragma once
// Standard Base64 (the RFC 4648 alphabet with "=" padding), strict both ways:
// encoding always pads, and decoding accepts only the canonical form of some
// bytes: no whitespace, no missing or extra padding, no stray bits in the
// last symbol. Decode faults name the offending symbol and its offset.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::base64 {

struct DecodeError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

std::string encode(std::span<const std::uint8_t> bytes);

// "Invalid symbol 33, offset 4." for a byte outside the alphabet (or a "="
// before the padding), "Invalid last symbol 66, offset 3." for a final symbol
// with bits that no byte sequence produces, "Invalid padding" for missing or
// excess padding, "Invalid input length: 5" for a number of symbols (before
// the padding) that no encoding has.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace corvelin::base64
