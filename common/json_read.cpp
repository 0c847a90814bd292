/*
 * Holds the entry points of the strict reader and the typed accessors that record readers apply to
 * a parsed value. Each parse runs one Parser over the whole text. Each accessor returns the held
 * value, or else a data fault: invalid_type when the kind differs, and invalid_value when an
 * integer falls outside the target's range.
 */
#include "common/json_read.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/json_parser.hpp"

namespace corvelin::json {
namespace {

// Unsigned and signed holdings are checked separately, so a negative value fails in_range for an
// unsigned T. For example, 300 read as u8 gives invalid_value, and 1.5 gives invalid_type because
// floats are never converted here.
template <class T>
std::expected<T, JsonError> as_integer(const Json& v, std::string_view expected) {
  if (const auto* u = v.get_ptr<const Json::number_unsigned_t*>()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(invalid_value(v, expected));
  }
  if (const auto* i = v.get_ptr<const Json::number_integer_t*>()) {
    if (std::in_range<T>(*i)) return static_cast<T>(*i);
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::expected<Owned, JsonError> parse_strict(std::string_view text, DuplicateKeys duplicates, ValueCharge* charge) {
  return reading::Parser(text, duplicates, charge).run();
}

std::expected<Owned, JsonError> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated,
                                                     std::span<const std::string_view> refused_outer,
                                                     std::optional<ExactIntegersIn> exact, ValueCharge* charge) {
  auto out = reading::Parser(text, repeated, refused_outer, exact ? &*exact : nullptr, charge).run();
  // On a fault the notes are cleared, so a caller never sees repeats taken from a text that failed
  // to read.
  if (!out) repeated = RepeatedKeys{};
  return out;
}

std::expected<double, JsonError> as_f64(const Json& v) {
  // Every number kind passes, so integers are converted to double, which loses precision past
  // 2^53.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::uint64_t, JsonError> as_u64(const Json& v) {
  return as_integer<std::uint64_t>(v, "u64");
}

std::expected<std::uint32_t, JsonError> as_u32(const Json& v) {
  return as_integer<std::uint32_t>(v, "u32");
}

std::expected<std::uint16_t, JsonError> as_u16(const Json& v) {
  return as_integer<std::uint16_t>(v, "u16");
}

std::expected<std::uint8_t, JsonError> as_u8(const Json& v) {
  return as_integer<std::uint8_t>(v, "u8");
}

std::expected<std::int32_t, JsonError> as_i32(const Json& v) {
  return as_integer<std::int32_t>(v, "i32");
}

std::expected<const std::string*, JsonError> as_string(const Json& v) {
  if (const auto* s = v.get_ptr<const Json::string_t*>()) return s;
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, JsonError> as_bool(const Json& v) {
  if (const auto* b = v.get_ptr<const Json::boolean_t*>()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

}  // namespace corvelin::json
