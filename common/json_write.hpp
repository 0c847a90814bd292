#pragma once
// The one JSON text writer of the service: compact and two-space pretty
// layouts, byte-exact float forms, a fixed minimal set of string escapes, and
// never invalid UTF-8 on output. Json sorts object keys by bytes (dynamic
// values); OrderedJson keeps insertion order (records in declared order). An
// exact integer (below) is written as the digits it was read from.
#include <optional>
#include <string>
#include <string_view>

// The JSON library, with its destruction of a container replaced by one
// that allocates nothing: every source reaches the library this way.
#include "common/json_library_destroy.hpp"

#include "common/charged_buffer.hpp"

namespace corvelin::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// An integer too large for 64 bits kept as its decimal text, an optional
// minus and digits, so that it is written back exactly: what the reader gives
// such an integer where it is asked to keep it (a request id, which is echoed
// unchanged). Anything else reads it as an opaque value (a byte array), never
// as a number. Text that is not an integer is written as null.
Json exact_integer(std::string_view digits);
// The text of a value made by exact_integer; nothing for any other value.
std::optional<std::string_view> exact_integer_digits(const Json& v);

// Appends `s` as a JSON string. Escapes only \" \\ \b \t \n \f \r and other
// bytes below 0x20 as \u00xx; solidus, 0x7F and non-ASCII pass unchanged.
// Ill-formed UTF-8 is replaced by U+FFFD, one per offending byte.
void append_string(std::string& out, std::string_view s);
void append_string(ChargedBuffer& out, std::string_view s);
// How many bytes append_string writes for `s`, quotes included, found
// without writing them: room for a long text can be asked for once.
std::size_t string_text_size(std::string_view s);

// No spaces, no line breaks. Non-finite floats are written as null, and so
// are byte arrays other than exact integers.
void append_compact(std::string& out, const Json& v);
// Into a charged buffer: a write the budget refuses stops growing it, and
// the buffer says so (ChargedBuffer::refused).
void append_compact(ChargedBuffer& out, const Json& v);
void append_compact(std::string& out, const OrderedJson& v);
std::string to_compact(const Json& v);
std::string to_compact(const OrderedJson& v);

// Two-space indent, one element per line, "key": value, empty containers as
// [] and {}, no trailing line break.
void append_pretty(std::string& out, const Json& v);
void append_pretty(std::string& out, const OrderedJson& v);
std::string to_pretty(const Json& v);
std::string to_pretty(const OrderedJson& v);

}  // namespace corvelin::json
