#pragma once
// The one strict JSON reader for text from peers and files: exactly one value
// with only space, tab, LF and CR around it, nesting at most 128 deep, valid
// UTF-8 only; a key given twice refused, or noted for the record readers that
// must refuse it themselves (json_repeats.hpp); faults carry the reader's
// message and a position. Integers past 64 bits may keep their digits
// (json_exact.hpp); an array may be read element by element, one element's
// value held at a time (json_elements.hpp). Typed getters read one member of
// a parsed value with the data fault texts every record reader shares. A
// read given a ValueCharge counts what the values it builds hold in memory
// (json_read_estimate.hpp: an estimate per value and per container slot,
// taken before a container or string grows) and stops, with the fault
// "message budget exceeded" (over_budget set), once that would pass the
// budget; the charge then holds what was built until it goes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_dismantle.hpp"
#include "common/json_elements.hpp"
#include "common/json_error.hpp"
#include "common/json_exact.hpp"
#include "common/json_repeats.hpp"
#include "common/charged_value.hpp"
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

// The value is held in an Owned: however it goes, it goes without allocating.
std::expected<Owned, JsonError> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse,
                                             ValueCharge* charge = nullptr);

// Like parse_strict, but a later key replaces an earlier one in every object
// and is noted in `repeated`; a key of `refused_outer` given twice in the
// outermost object is still the fault "duplicate field `{}`".
std::expected<Owned, JsonError> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated,
                                                     std::span<const std::string_view> refused_outer = {},
                                                     std::optional<ExactIntegersIn> exact = std::nullopt,
                                                     ValueCharge* charge = nullptr);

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
