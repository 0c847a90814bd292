#include "common/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace corvelin::json {
namespace {

// Per byte: 0 = copied as is, 1 = non-ASCII (checked as UTF-8), otherwise the
// letter of its short escape, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class Out>
void append_escape(Out& out, unsigned char c, char kind) {
  if (kind != 'u') {
    out.push_back('\\');
    out.push_back(kind);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

template <class Out, class T>
void append_integer(Out& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Marks the byte arrays that hold an exact integer's text.
constexpr std::uint64_t kExactIntegerSubtype = 0x49;

// The text of a JSON integer (an optional minus, then 0 or digits without a
// leading zero) held by an exact integer's bytes; nothing for other bytes.
template <class Bytes>
std::optional<std::string_view> integer_text(const Bytes& bytes) {
  if (!bytes.has_subtype() || bytes.subtype() != kExactIntegerSubtype) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  const bool integer = !digits.empty() && (digits.size() == 1 || digits.front() != '0') &&
                       std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!integer) return std::nullopt;
  return text;
}

// A float's few bytes go through a buffer on the stack, whatever the
// output: no per-thread scratch string, whose destructor the C library
// would have to register (allocating) the first time a thread wrote one.
template <class Out>
void append_float(Out& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char buf[text::kJsonF64MaxBytes];
  out.append(buf, text::write_json_f64(buf, v));
}

void append_code(std::string& out, char32_t cp) { utf8::append(out, cp); }
template <class Out>
void append_code(Out& out, char32_t cp) {
  std::string bytes;  // at most four: within the string itself
  utf8::append(bytes, cp);
  out.append(bytes.data(), bytes.size());
}

template <class Out>
void write_string(Out& out, std::string_view s);

// Scalars are laid out the same in both layouts; returns false for containers.
template <class Out, class J>
bool append_scalar(Out& out, const J& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean:
      out += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
      return true;
    case value_t::number_integer:
      append_integer(out, *v.template get_ptr<const typename J::number_integer_t*>());
      return true;
    case value_t::number_unsigned:
      append_integer(out, *v.template get_ptr<const typename J::number_unsigned_t*>());
      return true;
    case value_t::number_float:
      append_float(out, *v.template get_ptr<const typename J::number_float_t*>());
      return true;
    case value_t::string:
      write_string(out, *v.template get_ptr<const typename J::string_t*>());
      return true;
    case value_t::binary:
      if (const auto text = integer_text(*v.template get_ptr<const typename J::binary_t*>())) {
        out += *text;
        return true;
      }
      break;
    case value_t::array:
    case value_t::object:
      return false;
    case value_t::null:
    case value_t::discarded:
      break;
  }
  out += "null";
  return true;
}

template <class Out, class J>
void write_compact(Out& out, const J& v) {
  if (append_scalar(out, v)) return;
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, e);
    }
    out.push_back(']');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, e] : v.template get_ref<const typename J::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, key);
    out.push_back(':');
    write_compact(out, e);
  }
  out.push_back('}');
}

void new_line(std::string& out, std::size_t indent) {
  out.push_back('\n');
  out.append(indent * 2, ' ');
}

template <class J>
void write_pretty(std::string& out, const J& v, std::size_t indent) {
  if (append_scalar(out, v)) return;
  if (v.is_array()) {
    const auto& items = v.template get_ref<const typename J::array_t&>();
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.push_back(',');
      new_line(out, indent + 1);
      write_pretty(out, items[i], indent + 1);
    }
    if (!items.empty()) new_line(out, indent);
    out.push_back(']');
    return;
  }
  const auto& members = v.template get_ref<const typename J::object_t&>();
  out.push_back('{');
  bool first = true;
  for (const auto& [key, e] : members) {
    if (!first) out.push_back(',');
    first = false;
    new_line(out, indent + 1);
    append_string(out, key);
    out += ": ";
    write_pretty(out, e, indent + 1);
  }
  if (!members.empty()) new_line(out, indent);
  out.push_back('}');
}

template <class Out>
void write_string(Out& out, std::string_view s) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char kind = kEscape[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 1) {
      if (auto d = utf8::decode(s, i)) {
        i += d->len;
        continue;
      }
      out.append(s.data() + plain, i - plain);
      append_code(out, 0xFFFD);
    } else {
      out.append(s.data() + plain, i - plain);
      append_escape(out, c, kind);
    }
    plain = ++i;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

// Counts what a writer would append, writing nothing.
struct ByteCount {
  std::size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(const char*, std::size_t count) { bytes += count; }
};

}  // namespace

std::size_t string_text_size(std::string_view s) {
  ByteCount count;
  write_string(count, s);
  return count.bytes;
}

Json exact_integer(std::string_view digits) {
  std::vector<std::uint8_t> bytes(digits.begin(), digits.end());
  // Typed as it is made: the library's binary() types the value before its
  // storage is had, and when that fails, lets go of a byte array that is not there.
  Json value(Json::value_t::binary);
  value.get_binary() = Json::binary_t(std::move(bytes), kExactIntegerSubtype);
  return value;
}

std::optional<std::string_view> exact_integer_digits(const Json& v) {
  if (const auto* bytes = v.get_ptr<const Json::binary_t*>()) return integer_text(*bytes);
  return std::nullopt;
}

void append_string(std::string& out, std::string_view s) { write_string(out, s); }
void append_string(ChargedBuffer& out, std::string_view s) { write_string(out, s); }

void append_compact(std::string& out, const Json& v) { write_compact(out, v); }
void append_compact(ChargedBuffer& out, const Json& v) { write_compact(out, v); }
void append_compact(std::string& out, const OrderedJson& v) { write_compact(out, v); }

std::string to_compact(const Json& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string to_compact(const OrderedJson& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

void append_pretty(std::string& out, const Json& v) { write_pretty(out, v, 0); }
void append_pretty(std::string& out, const OrderedJson& v) { write_pretty(out, v, 0); }

std::string to_pretty(const Json& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

std::string to_pretty(const OrderedJson& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace corvelin::json
