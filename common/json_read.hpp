#pragma once
// The one strict JSON reader for text from peers and files: exactly one value
// with only space, tab, LF and CR around it, nesting at most 128 deep, valid
// UTF-8 only; a key given twice refused, or noted for the record readers that
// must refuse it themselves; faults carry the reader's message and a
// position. An array may be read element by element, one element's value
// held at a time. Typed getters read one member of a parsed value with the
// data fault texts every record reader shares. A read given a BudgetCharge
// counts what the values it builds hold in memory (an estimate per value and
// per container slot, taken before a container or string grows) and stops,
// with the fault "message budget exceeded" (over_budget set), once that
// would pass the budget; the charge then holds what was built until it goes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json_error.hpp"
#include "common/message_budget.hpp"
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

std::expected<Json, JsonError> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Refuse,
                                            BudgetCharge* charge = nullptr);

// The keys that were given more than once in the objects of one value read by
// parse_noting_repeats. A dynamic value cannot hold a key twice, yet a record
// read from it later must refuse one of its own members given twice while
// members it skips may repeat freely; this keeps what the value lost. Objects
// are known by their member storage, which a move of the value keeps and a
// copy does not (a copy reads as free of repeats).
class RepeatedKeys {
 public:
  static const RepeatedKeys& none();

  bool empty() const { return by_object_.empty(); }
  // Whether `key` was given more than once in `object`.
  bool contains(const Json& object, std::string_view key) const;
  // Whether any key was given more than once in `object`.
  bool any_in(const Json& object) const;
  // The first of `names` given more than once in `object`, in reading order.
  std::optional<std::string_view> first_of(const Json& object, std::span<const std::string_view> names) const;
  // What is noted for the objects inside `value` alone: the storage of the
  // others may be freed and reused once the rest of the read value is gone.
  RepeatedKeys within(const Json& value) const&;
  // The same, taken rather than copied: nothing of it is left here.
  RepeatedKeys within(const Json& value) &&;

 private:
  friend class RepeatNoter;
  // Keys are hashed under a key of the process's own, drawn at random, so
  // that no text can be made of keys that all meet in one bucket. Not
  // noexcept, so that a table keeps each key's hash and its growth hashes
  // nothing again.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const;
  };
  // One object's repeated keys, each with its place in reading order: noting
  // and looking up a key cost the same however many there are.
  using Notes = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  const Notes* notes_of(const Json& object) const;

  // Looked up by object so that a batch of many elements costs each element
  // only its own params.
  std::unordered_map<const void*, Notes> by_object_;
};

// Where a read keeps an integer too large for 64 bits as its digits
// (exact_integer) instead of reading it as a double: anywhere inside the value
// of the outermost object's member `member`, or inside the outermost array's
// item at index `item`. A request's id is echoed as it came, whatever its size.
struct ExactIntegersIn {
  std::string_view member;
  std::size_t item = 0;
};

// Like parse_strict, but a later key replaces an earlier one in every object
// and is noted in `repeated`; a key of `refused_outer` given twice in the
// outermost object is still the fault "duplicate field `{}`".
std::expected<Json, JsonError> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated,
                                                    std::span<const std::string_view> refused_outer = {},
                                                    std::optional<ExactIntegersIn> exact = std::nullopt,
                                                    BudgetCharge* charge = nullptr);

// One element of an array read by ArrayElements, with the keys given more
// than once in its own objects.
struct ArrayElement {
  Json value;
  RepeatedKeys repeated;
};

// Reads a text that holds one JSON array element by element, so that only the
// element being read is ever held, however long the array. Each element is
// read as parse_noting_repeats reads a value (no key refused, `exact` applied
// to the element's own outermost level); the text as a whole is checked as
// parse_noting_repeats checks it, with the same fault texts and positions
// (counted in the whole text), each found when the reading reaches it. A text
// that is valid JSON but not an array is the fault "invalid type: {found},
// expected a sequence", without a position.
class ArrayElements {
 public:
  explicit ArrayElements(std::string_view text, std::optional<ExactIntegersIn> exact = std::nullopt)
      : text_(text), exact_(exact) {}

  // The next element; nothing once the closing bracket and the white space
  // after it are read; or the fault that ends the reading. After the end or a
  // fault there is nothing more. The element's values count against
  // `charge`, if given.
  std::expected<std::optional<ArrayElement>, JsonError> next(BudgetCharge* charge = nullptr);
  // The next element's text, without the white space around it, checked as
  // next() reads the element but with nothing of it built: a far cheaper
  // step for a reading that only checks the text.
  std::expected<std::optional<std::string_view>, JsonError> next_text();

 private:
  friend class ElementStep;
  enum class State : std::uint8_t { Start, First, Later, Done };

  std::string_view text_;
  std::optional<ExactIntegersIn> exact_;
  std::size_t at_ = 0;  // where the next step reads
  State state_ = State::Start;
};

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
