#include "server/ipc/rpc/messages.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/json_dismantle.hpp"
#include "common/json_read.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;
using json::JsonError;

constexpr std::string_view kRequestStruct = "struct Request";
constexpr std::string_view kRequestTuple = "struct Request with 4 elements";
constexpr std::string_view kString = "a string";
constexpr std::array<std::string_view, 2> kRequiredFields{"jsonrpc", "method"};
// A request's own members, each read once; any other key is skipped.
constexpr std::array<std::string_view, 4> kOwnMembers{"jsonrpc", "method", "params", "id"};

// The first shape fault of a parsed value, in the order a field-by-field
// reader meets them: a required field of the wrong type, then a missing one.
std::optional<JsonError> shape_fault(const Json& v) {
  if (const auto* obj = v.get_ptr<const Json::object_t*>()) {
    for (auto name : kRequiredFields) {
      const auto it = obj->find(std::string(name));
      if (it != obj->end() && !it->second.is_string()) return json::invalid_type(it->second, kString);
    }
    for (auto name : kRequiredFields) {
      if (!obj->contains(std::string(name))) return json::missing_field(name);
    }
    return std::nullopt;
  }
  if (const auto* arr = v.get_ptr<const Json::array_t*>()) {
    for (std::size_t k = 0; k < kRequiredFields.size(); ++k) {
      if (k >= arr->size()) return json::invalid_length(k, kRequestTuple);
      if (!(*arr)[k].is_string()) return json::invalid_type((*arr)[k], kString);
    }
    if (arr->size() > 4) return json::invalid_length(arr->size(), "fewer elements in array");
    return std::nullopt;
  }
  return json::invalid_type(v, kRequestStruct);
}

Request take_fields(Json& v) {
  Request r;
  auto take_string = [](Json& s) { return std::move(s.get_ref<Json::string_t&>()); };
  if (auto* obj = v.get_ptr<Json::object_t*>()) {
    r.jsonrpc = take_string(obj->find("jsonrpc")->second);
    r.method = take_string(obj->find("method")->second);
    if (auto p = obj->find("params"); p != obj->end() && !p->second.is_null()) r.params = std::move(p->second);
    if (auto i = obj->find("id"); i != obj->end()) r.id = std::move(i->second);
    return r;
  }
  auto& arr = v.get_ref<Json::array_t&>();
  r.jsonrpc = take_string(arr[0]);
  r.method = take_string(arr[1]);
  if (arr.size() > 2 && !arr[2].is_null()) r.params = std::move(arr[2]);
  if (arr.size() > 3) r.id = std::move(arr[3]);
  return r;
}

// Moves the fields out of a value that has passed shape_fault; the noted
// repeats go with params. What is left of the value goes with its owner.
Request take_request(json::Owned& v, json::RepeatedKeys&& repeated) {
  Request r = take_fields(*v);
  if (r.params) r.params_repeats = std::move(repeated).within(*r.params);
  return r;
}

// Byte positions inside text already known to be one well-formed JSON value;
// used only to place a shape fault, so it trusts the text and checks nothing.
class Layout {
 public:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the value's last byte
  };
  struct Member {
    std::string key;
    Span value;
  };

  explicit Layout(std::string_view text) : s_(text) {}

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // From the opening quote to one past the closing quote.
  std::size_t skip_string(std::size_t i) const {
    for (++i; i < s_.size() && s_[i] != '"'; ++i) {
      if (s_[i] == '\\') ++i;
    }
    return i + 1;
  }

  std::size_t skip_value(std::size_t i) const {
    if (s_[i] == '"') return skip_string(i);
    if (s_[i] != '[' && s_[i] != '{') {
      while (i < s_.size() && std::string_view(",]} \t\n\r").find(s_[i]) == std::string_view::npos) ++i;
      return i;
    }
    std::size_t depth = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      ++i;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) break;
    }
    return i;
  }

  // The members of the object opening at `i`, in text order; `end` is one
  // past its closing brace.
  std::vector<Member> members(std::size_t i, std::size_t& end) const {
    std::vector<Member> out;
    i = skip_ws(i + 1);
    while (s_[i] != '}') {
      if (s_[i] == ',') i = skip_ws(i + 1);
      const std::size_t key_end = skip_string(i);
      std::string key = unescape_key(s_.substr(i, key_end - i));
      const std::size_t begin = skip_ws(skip_ws(key_end) + 1);
      const std::size_t value_end = skip_value(begin);
      out.push_back(Member{std::move(key), Span{begin, value_end}});
      i = skip_ws(value_end);
    }
    end = i + 1;
    return out;
  }

  // The elements of the array opening at `i`; `end` is one past its ']'.
  std::vector<Span> elements(std::size_t i, std::size_t& end) const {
    std::vector<Span> out;
    i = skip_ws(i + 1);
    while (s_[i] != ']') {
      if (s_[i] == ',') i = skip_ws(i + 1);
      const std::size_t value_end = skip_value(i);
      out.push_back(Span{i, value_end});
      i = skip_ws(value_end);
    }
    end = i + 1;
    return out;
  }

  // Places the fault after the first `index` bytes, lines counted by LF.
  JsonError at(JsonError error, std::size_t index) const {
    error.place(s_, index);
    return error;
  }

  // A wrong-typed value is placed after a scalar (it was read to name it)
  // and before a container (its bracket was only looked at).
  JsonError misplaced(const Json& found, std::string_view expected, Span span) const {
    return at(json::invalid_type(found, expected), found.is_structured() ? span.begin : span.end);
  }

 private:
  static std::string unescape_key(std::string_view quoted) {
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    auto parsed = json::parse_strict(quoted);
    return parsed && (*parsed)->is_string() ? (*parsed)->get<std::string>() : std::string();
  }

  std::string_view s_;
};

// The first shape fault of a request read from text, placed where a reader
// that walks the text field by field would stop: type faults in text order,
// then missing fields after the closing brace, a short array after its
// closing bracket, a fifth item at that item.
JsonError placed_shape_fault(std::string_view text, const Json& v, JsonError fallback) {
  const Layout layout(text);
  const std::size_t start = layout.skip_ws(0);
  std::size_t end = 0;
  if (const auto* obj = v.get_ptr<const Json::object_t*>()) {
    for (const auto& member : layout.members(start, end)) {
      if (member.key != kRequiredFields[0] && member.key != kRequiredFields[1]) continue;
      const auto it = obj->find(member.key);
      if (it != obj->end() && !it->second.is_string()) return layout.misplaced(it->second, kString, member.value);
    }
    for (auto name : kRequiredFields) {
      if (!obj->contains(std::string(name))) return layout.at(json::missing_field(name), end);
    }
    return fallback;
  }
  if (const auto* arr = v.get_ptr<const Json::array_t*>()) {
    const auto items = layout.elements(start, end);
    for (std::size_t k = 0; k < kRequiredFields.size(); ++k) {
      if (k >= arr->size()) return layout.at(json::invalid_length(k, kRequestTuple), end);
      if (!(*arr)[k].is_string()) return layout.misplaced((*arr)[k], kString, items[k]);
    }
    if (arr->size() > 4) return layout.at(JsonError{"trailing characters"}, items[4].begin + 1);
    return fallback;
  }
  return layout.misplaced(v, kRequestStruct, Layout::Span{start, layout.skip_value(start)});
}

void append_code(ChargedBuffer& out, std::int32_t code) {
  std::array<char, 16> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), code);
  out.append(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
}

}  // namespace

Request::~Request() {
  if (params) json::dismantle(*params);
  if (id) json::dismantle(*id);
}

Request& Request::operator=(Request&& other) noexcept {
  if (this == &other) return *this;
  let_go();
  held = std::move(other.held);
  jsonrpc = std::move(other.jsonrpc);
  method = std::move(other.method);
  params = std::move(other.params);
  id = std::move(other.id);
  params_repeats = std::move(other.params_repeats);
  return *this;
}

void Request::let_go() {
  if (params) json::dismantle(*params);
  params.reset();
  if (id) json::dismantle(*id);
  id.reset();
  std::string().swap(jsonrpc);
  std::string().swap(method);
  if (!params_repeats.empty()) params_repeats = json::RepeatedKeys{};
}

std::expected<Request, JsonError> parse_request(std::string_view line, MessageGuard* share) {
  json::RepeatedKeys repeated;
  ValueCharge held(share);
  auto parsed = json::parse_noting_repeats(line, repeated, kOwnMembers, kExactId, &held);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto fault = shape_fault(**parsed)) {
    return std::unexpected(placed_shape_fault(line, **parsed, std::move(*fault)));
  }
  Request request = take_request(*parsed, std::move(repeated));
  request.held = std::move(held);
  return request;
}

// An element's own member given twice is met before its types are examined,
// as it is in a line, whose reader stops at the repeat.
std::expected<Request, JsonError> request_from_value(json::Owned&& value, json::RepeatedKeys repeated,
                                                     ValueCharge held) {
  json::Owned owned = std::move(value);
  if (auto name = repeated.first_of(*owned, kOwnMembers)) return std::unexpected(json::duplicate_field(*name));
  if (auto fault = shape_fault(*owned)) return std::unexpected(std::move(*fault));
  Request request = take_request(owned, std::move(repeated));
  request.held = std::move(held);
  return request;
}

json::Owned take_reply_id(std::optional<Json>& id) noexcept {
  if (!id) return nullptr;
  return std::move(*id);
}

JsonRpcResponse JsonRpcResponse::success(json::Owned id, json::Owned result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::written(json::Owned id, std::unique_ptr<const ResultText> result) {
  JsonRpcResponse r;
  r.result_text = std::move(result);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::error(json::Owned id, std::int32_t code, std::string_view message) {
  JsonRpcResponse r;
  r.err = JsonRpcError{code, std::string(message), std::nullopt};
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::method_not_found(json::Owned id, std::string message) {
  JsonRpcResponse r;
  r.err = JsonRpcError{-32601, std::move(message), std::nullopt};
  r.id = std::move(id);
  return r;
}

void JsonRpcResponse::count_with(ValueCharge&& charge) {
  held = std::move(charge);
  if (!held.cover(memory_held(*this))) over_budget = true;
}

std::size_t memory_held(const JsonRpcResponse& response) {
  std::size_t bytes = corvelin::memory_held(*response.id) + corvelin::memory_held(response.jsonrpc);
  if (response.result) bytes += corvelin::memory_held(**response.result);
  if (response.result_text) bytes += response.result_text->memory_held();
  if (response.err) {
    bytes += corvelin::memory_held(response.err->message);
    if (response.err->data) bytes += corvelin::memory_held(*response.err->data);
  }
  return bytes;
}

void serialize_response(const JsonRpcResponse& response, ChargedBuffer& out) {
  if (response.over_budget) {
    out.refuse();
    return;
  }
  out += "{\"jsonrpc\":";
  json::append_string(out, response.jsonrpc);
  if (response.result) {
    out += ",\"result\":";
    json::append_compact(out, **response.result);
  } else if (response.result_text) {
    out += ",\"result\":";
    response.result_text->write(out);
  }
  if (response.err) {
    out += ",\"error\":{\"code\":";
    append_code(out, response.err->code);
    out += ",\"message\":";
    json::append_string(out, response.err->message);
    if (response.err->data) {
      out += ",\"data\":";
      json::append_compact(out, *response.err->data);
    }
    out += '}';
  }
  out += ",\"id\":";
  json::append_compact(out, *response.id);
  out += '}';
}

// A reply written as text for the tests and the fuzzers: counted by nothing.
void serialize_response(const JsonRpcResponse& response, std::string& out) {
  ChargedBuffer text;
  serialize_response(response, text);
  out.append(text.view());
}

}  // namespace corvelin::ipc
