#include "common/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/crypto.hpp"
#include "common/siphash.hpp"
#include "common/utf8.hpp"

namespace corvelin::json {

// The parser's side of RepeatedKeys.
class RepeatNoter {
 public:
  static const void* identity(const Json::object_t& object) { return &object; }

  // What noting a key added: the object's first note, the key's first note.
  struct Added {
    bool object = false;
    bool key = false;
  };

  static Added note(RepeatedKeys& repeated, const Json::object_t& object, const std::string& key) {
    auto [entry, new_object] = repeated.by_object_.try_emplace(identity(object));
    auto& notes = entry->second;
    const bool new_key = notes.try_emplace(key, notes.size()).second;
    return {new_object, new_key};
  }

  // The earlier value of a repeated key is about to be replaced: what was
  // noted inside it would otherwise name storage that a later object reuses.
  static void forget_within(RepeatedKeys& repeated, const Json& replaced) {
    if (repeated.by_object_.empty()) return;
    for_each_object(replaced, [&](const Json::object_t& object) { repeated.by_object_.erase(identity(object)); });
  }

  static void copy_within(const RepeatedKeys& from, const Json& value, RepeatedKeys& to) {
    if (from.by_object_.empty()) return;
    for_each_object(value, [&](const Json::object_t& object) {
      if (const auto it = from.by_object_.find(identity(object)); it != from.by_object_.end()) {
        to.by_object_.insert(*it);
      }
    });
  }

  static void move_within(RepeatedKeys& from, const Json& value, RepeatedKeys& to) {
    if (from.by_object_.empty()) return;
    for_each_object(value, [&](const Json::object_t& object) {
      if (auto notes = from.by_object_.extract(identity(object))) to.by_object_.insert(std::move(notes));
    });
  }

 private:
  template <class F>
  static void for_each_object(const Json& value, F&& visit) {
    if (const auto* object = value.get_ptr<const Json::object_t*>()) {
      visit(*object);
      for (const auto& [key, member] : *object) for_each_object(member, visit);
    } else if (const auto* array = value.get_ptr<const Json::array_t*>()) {
      for (const auto& item : *array) for_each_object(item, visit);
    }
  }
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal that does not fit a double: true when it is too large, false
// when it is too small (and so reads as zero). The first significant digit's
// decimal place tells the two apart, as the range ends are ~1e308 and ~1e-324.
bool too_large(std::string_view t) {
  if (t.front() == '-') t.remove_prefix(1);
  const auto e = t.find_first_of("eE");
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || negative) digits.remove_prefix(1);
    for (char c : digits) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000'000);
    if (negative) exp = -exp;
  }
  const std::string_view mantissa = t.substr(0, e);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  if (whole != "0") return static_cast<std::int64_t>(whole.size()) + exp > 0;
  if (dot == std::string_view::npos) return false;
  const auto first = mantissa.find_first_not_of('0', dot + 1);
  if (first == std::string_view::npos) return false;
  return exp - static_cast<std::int64_t>(first - dot - 1) > 0;
}

// What a check that builds nothing reads a value or a string into: every
// fault is found as when building, nothing is kept.
struct Unbuilt {};

template <class Out>
constexpr bool kBuilds = std::is_same_v<Out, Json>;

template <class V>
void set(Json& out, V&& v) {
  out = std::forward<V>(v);
}
template <class V>
void set(Unbuilt&, V&&) {}

// What the values a read builds hold in memory, estimated the way the
// library stores them: each allocation rounded to the allocator's 16-byte
// steps with its 8-byte header, 32 bytes at least.
constexpr std::size_t allocated(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15}); }
// A string's storage beyond the object itself (short ones live inside it).
constexpr std::size_t string_heap(std::size_t capacity) { return capacity > 15 ? allocated(capacity + 1) : 0; }
// An object's member: the tree node with its key and value.
constexpr std::size_t kMemberBytes = allocated(32 + sizeof(std::string) + sizeof(Json));
// A hash table's buckets, counted per entry: up to two buckets an entry
// once grown, and three while the old ones stand beside the new.
constexpr std::size_t kBucketsPerEntryBytes = 3 * sizeof(void*);
// A repeated key's first note in its object (its copy apart): its node,
// with the place it was read in and its hash, and its share of the buckets.
constexpr std::size_t kRepeatNoteBytes =
    allocated(sizeof(void*) + sizeof(std::string) + 2 * sizeof(std::size_t)) + kBucketsPerEntryBytes;
// An object's first note: its entry among the objects with its share of
// their buckets, and the first buckets of its own notes.
constexpr std::size_t kRepeatObjectBytes =
    allocated(2 * sizeof(void*) + sizeof(std::unordered_map<std::string, std::size_t>)) + kBucketsPerEntryBytes +
    allocated(3 * sizeof(void*));
// How far a read's estimate may grow between two checks against its charge.
constexpr std::size_t kChargeStep = 64 * 1024;

class Parser {
  static constexpr std::size_t kNoDepth = static_cast<std::size_t>(-1);

 public:
  Parser(std::string_view text, DuplicateKeys duplicates, BudgetCharge* charge)
      : s_(text), duplicates_(duplicates) {
    charge_with(charge);
  }
  Parser(std::string_view text, RepeatedKeys& repeated, std::span<const std::string_view> refused_outer,
         const ExactIntegersIn* exact, BudgetCharge* charge)
      : s_(text), duplicates_(DuplicateKeys::Refuse), repeated_(&repeated), refused_outer_(refused_outer),
        exact_(exact), exact_depth_(exact ? 1 : kNoDepth) {
    charge_with(charge);
  }
  // Resumes inside the outermost array at `at`, each element read as
  // parse_noting_repeats reads a whole value.
  Parser(std::string_view text, std::size_t at, const ExactIntegersIn* exact, BudgetCharge* charge)
      : s_(text), duplicates_(DuplicateKeys::Refuse), exact_(exact), exact_depth_(exact ? 2 : kNoDepth), i_(at),
        depth_(1) {
    charge_with(charge);
  }

  std::expected<Json, JsonError> run() {
    Json out;
    if (!value(out) || !charged()) return std::unexpected(std::move(error_));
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
  // The values built count against `charge` (none: nothing is counted), at
  // least every kChargeStep bytes of the estimate and once at the end.
  void charge_with(BudgetCharge* charge) {
    charge_ = charge;
    next_check_ = charge ? kChargeStep : std::numeric_limits<std::size_t>::max();
  }

  // `bytes` more are built. False, with the read stopped, when they would
  // pass the budget the charge counts against.
  bool built(std::size_t bytes) {
    estimate_ += bytes;
    return estimate_ < next_check_ || charged();
  }
  // The charge holds the whole estimate.
  bool charged() {
    if (!charge_) return true;
    if (!charge_->hold(estimate_)) {
      error_ = JsonError{"message budget exceeded", 0, 0};
      error_.over_budget = true;
      return false;
    }
    next_check_ = estimate_ + kChargeStep;
    return true;
  }

  // Room for `n` more bytes in a string being built, counted before it
  // grows: the new storage beside the old while the text moves.
  bool room(std::string& out, std::size_t n) { return out.size() + n <= out.capacity() || grow(out, out.size() + n); }
  [[gnu::noinline]] bool grow(std::string& out, std::size_t need) {
    const std::size_t grown = grown_room(out.capacity(), need);
    const std::size_t old = string_heap(out.capacity());
    if (!built(string_heap(grown))) return false;
    out.reserve(grown);
    estimate_ -= old;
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
    error_.line = 1;
    error_.column = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++error_.line;
        error_.column = 0;
      } else {
        ++error_.column;
      }
    }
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
      const bool exact = depth_ == exact_depth_ && index == exact_->item;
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
    if (old > 0) estimate_ -= allocated(old * sizeof(Json));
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
        }
        exact = exact_member(it->first);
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
    if (depth_ != exact_depth_) {
      Unbuilt key;
      return string(key);
    }
    std::string key;
    if (!string(key)) return false;
    exact = exact_member(key);
    return true;
  }

  // Whether the member `key` of the object being read is the one whose
  // integers keep their digits (the lengths first: most keys differ there).
  bool exact_member(const std::string& key) const {
    return depth_ == exact_depth_ && key.size() == exact_->member.size() &&
           std::equal(key.begin(), key.end(), exact_->member.begin());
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
      if (too_large(text)) return fail("number out of range");
      v = text.front() == '-' ? -0.0 : 0.0;
    }
    set(out, v);
    return true;
  }

  std::string_view s_;
  DuplicateKeys duplicates_;
  RepeatedKeys* repeated_ = nullptr;  // set when repeats are noted, not refused
  std::span<const std::string_view> refused_outer_;
  const ExactIntegersIn* exact_ = nullptr;
  // The depth inside the outermost container of the value being read (the
  // whole text, or one element of the outermost array) when exact_ is set.
  std::size_t exact_depth_ = kNoDepth;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool exact_now_ = false;  // inside a value whose integers keep their digits
  BudgetCharge* charge_ = nullptr;  // what the built values count against, if anything
  std::size_t estimate_ = 0;        // what the built values hold, as far as read
  std::size_t next_check_ = 0;      // the estimate at which the charge is next asked
  JsonError error_;
};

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

std::expected<Json, JsonError> parse_strict(std::string_view text, DuplicateKeys duplicates, BudgetCharge* charge) {
  return Parser(text, duplicates, charge).run();
}

std::expected<Json, JsonError> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated,
                                                    std::span<const std::string_view> refused_outer,
                                                    std::optional<ExactIntegersIn> exact, BudgetCharge* charge) {
  auto out = Parser(text, repeated, refused_outer, exact ? &*exact : nullptr, charge).run();
  if (!out) repeated = RepeatedKeys{};
  return out;
}

// The steps of ArrayElements, each read from where the last one ended.
class ElementStep {
 public:
  // Reads the next element into `out`, noting its repeated keys in
  // `repeated`: true, with where its text begins; false at the end.
  template <class Out>
  static std::expected<bool, JsonError> read(ArrayElements& from, Out& out, RepeatedKeys* repeated,
                                             std::size_t& begin, BudgetCharge* charge) {
    using State = ArrayElements::State;
    const ExactIntegersIn* exact = from.exact_ ? &*from.exact_ : nullptr;
    if (from.state_ == State::Start) {
      Parser start(from.text_, 0, exact, nullptr);
      if (!start.open_array()) {
        // Not an array: what it is, once the whole text is known to be JSON.
        from.state_ = State::Done;
        RepeatedKeys unused;
        auto whole = parse_noting_repeats(from.text_, unused, {}, from.exact_, charge);
        if (!whole) return std::unexpected(std::move(whole.error()));
        return std::unexpected(invalid_type(*whole, "a sequence"));
      }
      from.at_ = start.position();
      from.state_ = State::First;
    }
    if (from.state_ == State::Done) return false;
    Parser parser(from.text_, from.at_, exact, charge);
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

std::expected<std::optional<ArrayElement>, JsonError> ArrayElements::next(BudgetCharge* charge) {
  ArrayElement element;
  std::size_t begin = 0;
  auto read = ElementStep::read(*this, element.value, &element.repeated, begin, charge);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return element;
}

std::expected<std::optional<std::string_view>, JsonError> ArrayElements::next_text() {
  Unbuilt unbuilt;
  std::size_t begin = 0;
  auto read = ElementStep::read(*this, unbuilt, nullptr, begin, nullptr);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  return text_.substr(begin, at_ - begin);
}

const RepeatedKeys& RepeatedKeys::none() {
  static const RepeatedKeys empty;
  return empty;
}

std::size_t RepeatedKeys::KeyHash::operator()(std::string_view key) const {
  static const SipHashKey secret = [] {
    SipHashKey drawn{};
    if (auto bytes = crypto::random_bytes(drawn.size())) std::ranges::copy(*bytes, drawn.begin());
    return drawn;
  }();
  return static_cast<std::size_t>(
      siphash13(secret, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}));
}

const RepeatedKeys::Notes* RepeatedKeys::notes_of(const Json& object) const {
  if (by_object_.empty()) return nullptr;
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (!members) return nullptr;
  const auto it = by_object_.find(RepeatNoter::identity(*members));
  return it == by_object_.end() ? nullptr : &it->second;
}

bool RepeatedKeys::contains(const Json& object, std::string_view key) const {
  const auto* notes = notes_of(object);
  return notes && notes->contains(key);
}

bool RepeatedKeys::any_in(const Json& object) const { return notes_of(object) != nullptr; }

std::optional<std::string_view> RepeatedKeys::first_of(const Json& object,
                                                       std::span<const std::string_view> names) const {
  const auto* notes = notes_of(object);
  if (!notes) return std::nullopt;
  std::optional<std::string_view> first;
  std::size_t first_place = 0;
  for (const auto name : names) {
    const auto it = notes->find(name);
    if (it == notes->end() || (first && it->second >= first_place)) continue;
    first = name;
    first_place = it->second;
  }
  return first;
}

RepeatedKeys RepeatedKeys::within(const Json& value) const& {
  RepeatedKeys out;
  RepeatNoter::copy_within(*this, value, out);
  return out;
}

RepeatedKeys RepeatedKeys::within(const Json& value) && {
  RepeatedKeys out;
  RepeatNoter::move_within(*this, value, out);
  return out;
}

std::expected<double, JsonError> as_f64(const Json& v) {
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
