#pragma once
// Reads a text that holds one JSON array element by element, so that only
// the element being read is ever held, however long the array; or checks
// each element's text without building it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/json_dismantle.hpp"
#include "common/json_error.hpp"
#include "common/json_exact.hpp"
#include "common/json_repeats.hpp"
#include "common/json_write.hpp"
#include "common/charged_value.hpp"

namespace corvelin::json {

// One element of an array read by ArrayElements, with the keys given more
// than once in its own objects.
struct ArrayElement {
  Owned value;  // goes without allocating, however the element is let go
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
  std::expected<std::optional<ArrayElement>, JsonError> next(ValueCharge* charge = nullptr);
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

}  // namespace corvelin::json
