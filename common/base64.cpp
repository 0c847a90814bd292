/*
 * Encodes each three bytes as a 24-bit number split into four 6-bit symbols, padding a short tail
 * with "=". Decoding checks the whole text first (symbols, length, padding) before producing any
 * byte. It then shifts each symbol's 6 bits into an accumulator and emits a byte whenever 8 bits
 * are available. kTable maps every byte value to its symbol value or to kInvalid, so one lookup
 * both validates and converts.
 */
#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text_forms.hpp"

namespace corvelin::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

std::unexpected<DecodeError> fail(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

std::unexpected<DecodeError> bad_symbol(std::string_view kind, std::string_view text, std::size_t at) {
  return fail(fmt::format("Invalid {}symbol {}, offset {}.", kind, static_cast<unsigned char>(text[at]), at));
}

}  // namespace

std::string DecodeError::debug() const { return fmt::format("DecodeError({})", text::debug_str(message)); }

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes reserve 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A tail of 2 bytes gives three symbols and one "="; a tail of 1 byte gives two symbols and
  // "==".
  std::uint32_t n = bytes[i] << 16;
  if (rest == 2) n |= bytes[i + 1] << 8;
  out.push_back(kAlphabet[(n >> 18) & 0x3F]);
  out.push_back(kAlphabet[(n >> 12) & 0x3F]);
  out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : '=');
  out.push_back('=');
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // Padding is the run of "=" at the very end; a "=" anywhere else is a stray symbol.
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Empty text passes every check below and decodes to no bytes.
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] == kInvalid) return bad_symbol("", text, i);
  }
  // One symbol carries only 6 bits, too few for a byte, so a remainder of 1 cannot come from any
  // encoding.
  if (data % 4 == 1) return fail(fmt::format("Invalid input length: {}", data));
  // Data symbols fill whole quanta; the last quantum's missing symbols are all padding.
  if ((data + pad) % 4 != 0 || pad > 2) return fail("Invalid padding");

  std::vector<std::uint8_t> out;
  // Each full quantum yields three bytes; the last partial quantum yields at most two more.
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    // bits never exceeds 13 here, since at most 7 are left before 6 more are added, so acc fits
    // easily.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet emitted, so the check after the loop sees exactly the
      // leftover.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits belong to no byte; a canonical encoding leaves them zero.
  if (acc != 0) return bad_symbol("last ", text, data - 1);
  return out;
}

}  // namespace corvelin::base64
