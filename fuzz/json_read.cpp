// The strict JSON reader, its three duplicate-key modes. What must hold: a
// text accepted with duplicates refused is accepted alike when the later key
// wins, outermost or everywhere, and then nothing is noted as repeated; a
// text accepted with the outermost later key winning reads the same when
// repeats are noted everywhere; a text whose read notes no repeat is accepted
// strictly; an accepted value, written compact or pretty, reads back equal and
// writes the same text again; a refusal has a message and a position inside
// the text; the typed getters agree with the value's type; read element by
// element, an array gives the elements of the whole read, and any text the
// whole read's fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace corvelin;
using json::DuplicateKeys;
using json::Json;

void check_refusal(const json::JsonError& error, std::string_view text) {
  FUZZ_CHECK(!error.message.empty());
  FUZZ_CHECK(error.line >= 1);
  FUZZ_CHECK(error.line <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  FUZZ_CHECK(error.column <= text.size());
  FUZZ_CHECK(!error.display().empty() && !error.debug().empty());
}

// Each getter either gives a value equal to `v` or refuses with a message.
void check_getters(const Json& v) {
  if (auto n = json::as_u64(v)) FUZZ_CHECK(v.is_number_integer() && Json(*n) == v);
  else FUZZ_CHECK(!n.error().message.empty());
  if (auto n = json::as_i32(v)) FUZZ_CHECK(v.is_number_integer() && Json(*n) == v);
  else FUZZ_CHECK(!n.error().message.empty());
  if (auto n = json::as_u8(v)) FUZZ_CHECK(Json(*n) == v);
  if (auto f = json::as_f64(v)) FUZZ_CHECK(v.is_number());
  else FUZZ_CHECK(!v.is_number() && !f.error().message.empty());
  if (auto s = json::as_string(v)) FUZZ_CHECK(v.is_string() && **s == v.get_ref<const std::string&>());
  else FUZZ_CHECK(!v.is_string());
  if (auto b = json::as_bool(v)) FUZZ_CHECK(v.is_boolean() && Json(*b) == v);
  else FUZZ_CHECK(!v.is_boolean());
}

void check_round_trip(const Json& v) {
  const std::string compact = json::to_compact(v);
  auto again = json::parse_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(**again == v);
  FUZZ_CHECK(json::to_compact(**again) == compact);

  const std::string pretty = json::to_pretty(v);
  auto from_pretty = json::parse_strict(pretty);
  FUZZ_CHECK(from_pretty.has_value());
  FUZZ_CHECK(**from_pretty == v);
}

// Read element by element, the text gives what the whole read (with repeats
// noted) gave: its elements, or its fault up to the position; a value that is
// not an array is a fault without a position. Checked without building
// (next_text), it gives the same, each element's text reading as the element.
template <class Step, class Matches>
void check_elements(std::string_view text, const std::expected<json::Owned, json::JsonError>& whole, Step step,
                    Matches matches) {
  json::ArrayElements reader(text);
  for (std::size_t index = 0;; ++index) {
    auto element = step(reader);
    if (!element) {
      if (whole) {
        FUZZ_CHECK(!(*whole)->is_array() && element.error().line == 0);
      } else {
        FUZZ_CHECK(element.error().message == whole.error().message);
        FUZZ_CHECK(element.error().line == whole.error().line && element.error().column == whole.error().column);
      }
      break;
    }
    if (!*element) {
      FUZZ_CHECK(whole && (*whole)->is_array() && index == (*whole)->size());
      break;
    }
    if (whole) FUZZ_CHECK((*whole)->is_array() && index < (*whole)->size() && matches(**element, (**whole)[index]));
  }
  auto after = step(reader);
  FUZZ_CHECK(after.has_value() && !after->has_value());
}

void check_elements(std::string_view text, const std::expected<json::Owned, json::JsonError>& whole,
                    const json::RepeatedKeys& repeated) {
  check_elements(text, whole, [](json::ArrayElements& r) { return r.next(); }, [&](const json::ArrayElement& element, const Json& item) {
    return *element.value == item && (!repeated.empty() || element.repeated.empty());
  });
  check_elements(text, whole, [](json::ArrayElements& r) { return r.next_text(); }, [](std::string_view element, const Json& item) {
    json::RepeatedKeys unused;
    const auto alone = json::parse_noting_repeats(element, unused);
    return alone && **alone == item;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = json::parse_strict(text, DuplicateKeys::Refuse);
  auto last_wins = json::parse_strict(text, DuplicateKeys::OuterLastWins);
  json::RepeatedKeys repeated;
  auto noting = json::parse_noting_repeats(text, repeated);
  check_elements(text, noting, repeated);
  if (strict) {
    FUZZ_CHECK(last_wins.has_value());
    FUZZ_CHECK(**last_wins == **strict);
    FUZZ_CHECK(noting.has_value() && repeated.empty());
  } else {
    check_refusal(strict.error(), text);
  }
  if (noting) {
    FUZZ_CHECK(!repeated.empty() || strict.has_value());
    if (last_wins) FUZZ_CHECK(**noting == **last_wins);
    check_round_trip(**noting);
  } else {
    check_refusal(noting.error(), text);
    FUZZ_CHECK(!last_wins.has_value());
  }
  if (!last_wins) {
    check_refusal(last_wins.error(), text);
    return 0;
  }
  check_round_trip(**last_wins);
  check_getters(**last_wins);
  return 0;
}
