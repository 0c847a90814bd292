#pragma once
// The strict reader itself, for the reader's own files: one pass over the
// text that builds a value (or, for a check, builds nothing and finds every
// fault alike), refuses or notes keys given twice, keeps the digits of the
// integers ExactScope names, counts what it builds in its ReadEstimate, and
// can resume inside the outermost array one element at a time. Faults carry
// the reader's message and a position counted in the whole text.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/json_dismantle.hpp"
#include "common/json_exact.hpp"
#include "common/json_read.hpp"
#include "common/json_read_estimate.hpp"
#include "common/json_repeats.hpp"
#include "common/utf8.hpp"

namespace corvelin::json::reading {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a check that builds nothing reads a value or a string into: every
// fault is found as when building, nothing is kept.
struct Unbuilt {};

template <class Out>
inline constexpr bool kBuilds = std::is_same_v<Out, Json>;

template <class V>
inline void set(Json& out, V&& v) {
  out = std::forward<V>(v);
}
template <class V>
inline void set(Unbuilt&, V&&) {}

class Parser {
 public:
  Parser(std::string_view text, DuplicateKeys duplicates, ValueCharge* charge)
      : s_(text), duplicates_(duplicates), estimate_(charge) {}
  Parser(std::string_view text, RepeatedKeys& repeated, std::span<const std::string_view> refused_outer,
         const ExactIntegersIn* exact, ValueCharge* charge)
      : s_(text), duplicates_(DuplicateKeys::Refuse), repeated_(&repeated), refused_outer_(refused_outer),
        exact_(exact, 1), estimate_(charge) {}
  // Resumes inside the outermost array at `at`, each element read as
  // parse_noting_repeats reads a whole value.
  Parser(std::string_view text, std::size_t at, const ExactIntegersIn* exact, ValueCharge* charge)
      : s_(text), duplicates_(DuplicateKeys::Refuse), exact_(exact, 2), i_(at), depth_(1), estimate_(charge) {}

  // What is built is owned from the first byte: a fault, or memory that runs
  // out part way (unwinding), lets it go without allocating.
  std::expected<Owned, JsonError> run() {
    Owned out;
    if (!value(*out) || !charged()) return std::unexpected(std::move(error_));
    skip_ws();
    if (!at_end()) {
      fail_peek("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return out;
  }

  // The steps of ArrayElements, each from where the last one ended.
  std::size_t position() const { return i_; }
  JsonError take_error() { return std::move(error_); }

  // Whether the value is an array; its bracket is then taken.
  bool open_array() {
    skip_ws();
    if (at_end() || s_[i_] != '[') return false;
    ++i_;
    return true;
  }

  // The next element into `out`, its repeated keys noted in `repeated`, and
  // where its text begins; `done` instead once the closing bracket and the
  // white space after it are read. False on a fault.
  template <class Out>
  bool element(bool first, Out& out, RepeatedKeys* repeated, std::size_t& begin, bool& done) {
    if (!next_element(first, ']', done, "EOF while parsing a list", "expected `,` or `]`")) return false;
    if (done) {
      skip_ws();
      return at_end() || fail_peek("trailing characters");
    }
    begin = i_;
    repeated_ = repeated;
    return value(out) && charged();
  }

 private:
  // `bytes` more are built. False, with the read stopped, when they would
  // pass the budget the charge counts against.
  bool built(std::size_t bytes) { return estimate_.add(bytes) || over_budget(); }
  // The charge holds the whole estimate.
  bool charged() { return estimate_.settle() || over_budget(); }
  bool over_budget() {
    error_ = JsonError{"message budget exceeded", 0, 0};
    error_.over_budget = true;
    return false;
  }

  // Room for `n` more bytes in a string being built, counted before it
  // grows: the new storage beside the old while the text moves.
  bool room(std::string& out, std::size_t n) { return out.size() + n <= out.capacity() || grow(out, out.size() + n); }
  [[gnu::noinline]] bool grow(std::string& out, std::size_t need) {
    const std::size_t grown = grown_room(out.capacity(), need);
    const std::size_t old = string_heap(out.capacity());
    if (!built(string_heap(grown))) return false;
    out.reserve(grown);
    estimate_.remove(old);
    return true;
  }
  bool put(std::string& out, char c) {
    if (!room(out, 1)) return false;
    out.push_back(c);
    return true;
  }
  bool put(Unbuilt&, char) { return true; }
  bool put_span(std::string& out, const char* p, std::size_t n) {
    if (!room(out, n)) return false;
    out.append(p, n);
    return true;
  }
  bool put_span(Unbuilt&, const char*, std::size_t) { return true; }
  bool put_code(std::string& out, char32_t c) {
    if (!room(out, 4)) return false;
    utf8::append(out, c);
    return true;
  }
  bool put_code(Unbuilt&, char32_t) { return true; }

  bool at_end() const { return i_ >= s_.size(); }

  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  void skip_digits() {
    while (!at_end() && is_digit(s_[i_])) ++i_;
  }

  // The position counts the bytes consumed on the current line up to `index`.
  bool fail_at(std::size_t index, std::string message) {
    error_.message = std::move(message);
    error_.place(s_, index);
    return false;
  }
  // A fault in a byte already consumed.
  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  // A fault in the byte about to be read, which the position includes.
  bool fail_peek(std::string message) {
    return fail_at(std::min(i_ + 1, s_.size()), std::move(message));
  }

  template <class Out>
  bool value(Out& out) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n':
        ++i_;
        set(out, nullptr);
        return literal("ull");
      case 't':
        ++i_;
        set(out, true);
        return literal("rue");
      case 'f':
        ++i_;
        set(out, false);
        return literal("alse");
      case '-':
        ++i_;
        return number(out, false);
      case '"':
        ++i_;
        if constexpr (kBuilds<Out>) {
          out = Json::string_t{};
          return built(allocated(sizeof(Json::string_t))) && string(out.template get_ref<Json::string_t&>());
        } else {
          return string(out);
        }
      case '[':
      case '{':
        return container(out);
      default:
        if (is_digit(s_[i_])) return number(out, true);
        return fail_peek("expected value");
    }
  }

  template <class Out>
  bool container(Out& out) {
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    const bool ok = s_[i_] == '[' ? array(out) : object(out);
    --depth_;
    return ok;
  }

  bool literal(std::string_view rest) {
    for (char c : rest) {
      if (at_end()) return fail("EOF while parsing a value");
      if (s_[i_++] != c) return fail("expected ident");
    }
    return true;
  }

  // Before each element: the closing bracket, or (after the first) a comma.
  // Returns false on a fault; sets `done` at the closing bracket.
  bool next_element(bool first, char close, bool& done, const char* eof, const char* expected) {
    skip_ws();
    if (at_end()) return fail_peek(eof);
    if (s_[i_] == close) {
      ++i_;
      done = true;
      return true;
    }
    if (first) return true;
    if (s_[i_] != ',') return fail_peek(expected);
    ++i_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (s_[i_] == close) return fail_peek("trailing comma");
    return true;
  }

  template <class Out>
  bool array(Out& out) {
    ++i_;
    Json::array_t* items = nullptr;
    if constexpr (kBuilds<Out>) {
      out = Json::array_t{};
      items = &out.template get_ref<Json::array_t&>();
      if (!built(allocated(sizeof(Json::array_t)))) return false;
    }
    for (std::size_t index = 0;; ++index) {
      bool done = false;
      if (!next_element(index == 0, ']', done, "EOF while parsing a list", "expected `,` or `]`")) {
        return false;
      }
      if (done) return true;
      const bool exact = exact_.item(depth_, index);
      if constexpr (kBuilds<Out>) {
        if (!slot_for(*items) || !value_keeping(items->emplace_back(), exact)) return false;
      } else if (!value_keeping(out, exact)) {
        return false;
      }
    }
  }

  // Room for one more item, counted before the items' storage grows: the
  // new storage beside the old while the items move.
  bool slot_for(Json::array_t& items) {
    if (items.size() < items.capacity()) return true;
    const std::size_t old = items.capacity();
    const std::size_t grown = std::max<std::size_t>(1, 2 * old);
    if (!built(allocated(grown * sizeof(Json)))) return false;
    items.reserve(grown);
    if (old > 0) estimate_.remove(allocated(old * sizeof(Json)));
    return true;
  }

  template <class Out>
  bool object(Out& out) {
    ++i_;
    Json::object_t* members = nullptr;
    if constexpr (kBuilds<Out>) {
      out = Json::object_t{};
      members = &out.template get_ref<Json::object_t&>();
      if (!built(allocated(sizeof(Json::object_t)))) return false;
    }
    for (bool first = true;; first = false) {
      bool done = false;
      if (!next_element(first, '}', done, "EOF while parsing an object", "expected `,` or `}`")) {
        return false;
      }
      if (done) return true;
      if (s_[i_] != '"') return fail_peek("key must be a string");
      ++i_;
      Out* slot = &out;
      bool exact = false;
      if constexpr (kBuilds<Out>) {
        std::string key;
        if (!string(key)) return false;
        // The member's node, and the key's storage that moves into it.
        if (!built(kMemberBytes)) return false;
        auto [it, inserted] = members->try_emplace(std::move(key));
        if (!inserted) {
          if (!may_repeat(it->first)) return fail("duplicate field `" + it->first + "`");
          if (repeated_) {
            RepeatNoter::forget_within(*repeated_, it->second);
            const auto added = RepeatNoter::note(*repeated_, *members, it->first);
            if (!built((added.object ? kRepeatObjectBytes : 0) +
                       (added.key ? kRepeatNoteBytes + string_heap(it->first.size()) : 0))) {
              return false;
            }
          }
          // The later value is read over the earlier one, which must go
          // without the library's own destruction.
          dismantle(it->second);
        }
        exact = exact_.member(depth_, it->first);
        slot = &it->second;
      } else if (!unbuilt_key(exact)) {
        return false;
      }
      skip_ws();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      if (!value_keeping(*slot, exact)) return false;
    }
  }

  // A key checked without building its object: read only where it decides
  // whether the integers of its value keep their digits. A key given twice is
  // never refused where nothing is built (repeats are only noted there).
  bool unbuilt_key(bool& exact) {
    if (!exact_.keys_matter(depth_)) {
      Unbuilt key;
      return string(key);
    }
    std::string key;
    if (!string(key)) return false;
    exact = exact_.member(depth_, key);
    return true;
  }

  // A value inside which integers beyond 64 bits keep their digits when
  // `exact` holds (one outermost member or item: never nested in another).
  template <class Out>
  bool value_keeping(Out& out, bool exact) {
    if (!exact) return value(out);
    exact_now_ = true;
    const bool ok = value(out);
    exact_now_ = false;
    return ok;
  }

  // Whether a key given a second time in the object being read replaces the
  // earlier value rather than failing the read.
  bool may_repeat(const std::string& key) const {
    if (repeated_) return depth_ != 1 || std::ranges::find(refused_outer_, key) == refused_outer_.end();
    return duplicates_ == DuplicateKeys::OuterLastWins && depth_ == 1;
  }

  // After the opening quote. Ill-formed UTF-8 is reported once the string is
  // complete, so an unterminated string still reads as one.
  template <class Str>
  bool string(Str& out) {
    std::size_t plain = i_;
    bool ill_formed = false;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (!put_span(out, s_.data() + plain, i_ - plain)) return false;
        ++i_;
        return !ill_formed || fail("invalid unicode code point");
      }
      if (c == '\\') {
        if (!put_span(out, s_.data() + plain, i_ - plain)) return false;
        ++i_;
        if (!escape(out)) return false;
        plain = i_;
      } else if (c < 0x20) {
        ++i_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        ++i_;
      } else if (auto d = utf8::decode(s_, i_)) {
        i_ += d->len;
      } else {
        ill_formed = true;
        ++i_;
      }
    }
  }

  template <class Str>
  bool escape(Str& out) {
    if (at_end()) return fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': return put(out, '"');
      case '\\': return put(out, '\\');
      case '/': return put(out, '/');
      case 'b': return put(out, '\b');
      case 'f': return put(out, '\f');
      case 'n': return put(out, '\n');
      case 'r': return put(out, '\r');
      case 't': return put(out, '\t');
      case 'u': return unicode_escape(out);
      default: return fail("invalid escape");
    }
  }

  bool hex4(char32_t& n) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_value(s_[i_++]);
      if (d < 0) return fail("invalid escape");
      n = n * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // A leading surrogate must be followed at once by \u and a trailing one.
  template <class Str>
  bool unicode_escape(Str& out) {
    char32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) return put_code(out, n);
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    char32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    return put_code(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
  }

  // After the sign, if any. Strict grammar: no leading zeros, digits on both
  // sides of the point, digits after the exponent mark.
  template <class Out>
  bool number(Out& out, bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return fail("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[i_])) return fail_peek("invalid number");
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      return fail("invalid number");
    }
    bool integral = true;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (at_end()) return fail_peek("EOF while parsing a value");
      if (!is_digit(s_[i_])) return fail_peek("invalid number");
      skip_digits();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(s_[i_++])) return fail("invalid number");
      skip_digits();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (integral && integer(text, positive, out)) return true;
    // -0 fits, as the float it has always been read as.
    if (integral && exact_now_ && text != "-0") {
      if constexpr (kBuilds<Out>) {
        out = exact_integer(text);
        return built(allocated(sizeof(Json::binary_t)) + allocated(text.size()));
      }
      return true;
    }
    return floating(text, out);
  }

  // False when the integer does not fit its type and must be read as a float.
  template <class Out>
  static bool integer(std::string_view text, bool positive, Out& out) {
    const std::string_view digits = positive ? text : text.substr(1);
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec != std::errc{}) return false;
    if (positive) {
      set(out, magnitude);
      return true;
    }
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude == 0 || magnitude > kMinMagnitude) return false;  // -0 is a float
    set(out, magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude));
    return true;
  }

  template <class Out>
  bool floating(std::string_view text, Out& out) {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      if (past_double_range(text)) return fail("number out of range");
      v = text.front() == '-' ? -0.0 : 0.0;
    }
    set(out, v);
    return true;
  }

  std::string_view s_;
  DuplicateKeys duplicates_;
  RepeatedKeys* repeated_ = nullptr;  // set when repeats are noted, not refused
  std::span<const std::string_view> refused_outer_;
  ExactScope exact_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool exact_now_ = false;  // inside a value whose integers keep their digits
  ReadEstimate estimate_;   // what the built values hold, and the charge they count against
  JsonError error_;
};

}  // namespace corvelin::json::reading
