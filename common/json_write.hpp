#pragma once
// The one JSON text writer of the service: compact and two-space pretty
// layouts, byte-exact float forms, a fixed minimal set of string escapes, and
// never invalid UTF-8 on output. Json sorts object keys by bytes (dynamic
// values); OrderedJson keeps insertion order (records in declared order).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvelin::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends `s` as a JSON string. Escapes only \" \\ \b \t \n \f \r and other
// bytes below 0x20 as \u00xx; solidus, 0x7F and non-ASCII pass unchanged.
// Ill-formed UTF-8 is replaced by U+FFFD, one per offending byte.
void append_string(std::string& out, std::string_view s);

// No spaces, no line breaks. Non-finite floats are written as null.
void append_compact(std::string& out, const Json& v);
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
