#pragma once
// The one strict JSON reader for text from peers and files: exactly one value
// with only space, tab, LF and CR around it, no duplicate keys, nesting at
// most 128 deep, valid UTF-8 only; faults carry the reader's message and a
// position. Typed getters read one member of a parsed value with the data
// fault texts every record reader shares.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_error.hpp"
#include "common/json_write.hpp"

namespace corvelin::json {

inline constexpr std::size_t kMaxDepth = 128;

// Integers become number_unsigned (non-negative, fits u64) or number_integer
// (negative, fits i64); everything else, -0 included, becomes a correctly
// rounded double.
// A key given twice in one object is refused. A stored document whose
// format lets a later key replace an earlier one in its outermost object
// alone is read with OuterLastWins; every object inside it stays strict.
enum class DuplicateKeys { Refuse, OuterLastWins };

std::expected<Json, JsonError> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse);

// Any number, integers included.
std::expected<double, JsonError> as_f64(const Json& v);
std::expected<std::uint64_t, JsonError> as_u64(const Json& v);
std::expected<std::uint32_t, JsonError> as_u32(const Json& v);
std::expected<std::uint16_t, JsonError> as_u16(const Json& v);
std::expected<std::uint8_t, JsonError> as_u8(const Json& v);
std::expected<std::int32_t, JsonError> as_i32(const Json& v);
// Points into `v`, which must outlive the use.
std::expected<const std::string*, JsonError> as_string(const Json& v);
std::expected<bool, JsonError> as_bool(const Json& v);

}  // namespace corvelin::json
