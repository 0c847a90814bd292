#include "common/json_elements.hpp"

#include <utility>

#include "common/json_parser.hpp"
#include "common/json_read.hpp"

namespace corvelin::json {

// The steps of ArrayElements, each read from where the last one ended.
class ElementStep {
 public:
  // Reads the next element into `out`, noting its repeated keys in
  // `repeated`: true, with where its text begins; false at the end.
  template <class Out>
  static std::expected<bool, JsonError> read(ArrayElements& from, Out& out, RepeatedKeys* repeated,
                                             std::size_t& begin, ValueCharge* charge) {
    using State = ArrayElements::State;
    const ExactIntegersIn* exact = from.exact_ ? &*from.exact_ : nullptr;
    if (from.state_ == State::Start) {
      reading::Parser start(from.text_, 0, exact, nullptr);
      if (!start.open_array()) {
        // Not an array: what it is, once the whole text is known to be JSON.
        from.state_ = State::Done;
        RepeatedKeys unused;
        auto whole = parse_noting_repeats(from.text_, unused, {}, from.exact_, charge);
        if (!whole) return std::unexpected(std::move(whole.error()));
        return std::unexpected(invalid_type(**whole, "a sequence"));
      }
      from.at_ = start.position();
      from.state_ = State::First;
    }
    if (from.state_ == State::Done) return false;
    reading::Parser parser(from.text_, from.at_, exact, charge);
    bool done = false;
    if (!parser.element(from.state_ == State::First, out, repeated, begin, done)) {
      from.state_ = State::Done;
      return std::unexpected(parser.take_error());
    }
    from.at_ = parser.position();
    from.state_ = done ? State::Done : State::Later;
    return !done;
  }
};

std::expected<std::optional<ArrayElement>, JsonError> ArrayElements::next(ValueCharge* charge) {
  ArrayElement element;
  std::size_t begin = 0;
  auto read = ElementStep::read(*this, *element.value, &element.repeated, begin, charge);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return element;
}

std::expected<std::optional<std::string_view>, JsonError> ArrayElements::next_text() {
  reading::Unbuilt unbuilt;
  std::size_t begin = 0;
  auto read = ElementStep::read(*this, unbuilt, nullptr, begin, nullptr);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return text_.substr(begin, at_ - begin);
}

}  // namespace corvelin::json
