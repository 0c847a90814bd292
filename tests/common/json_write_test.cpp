/*
 * Checks the JSON text writers against exact expected output: string escaping and UTF-8 repair,
 * the predicted length of an escaped string, compact and pretty layout of every value kind, float
 * formatting, key order for the two object types, and exact integers carried as digit text. Most
 * tests build a Json or OrderedJson value and compare the `to_compact` or `to_pretty` result byte
 * for byte. Others append to a caller's string to show that the writers add to the end of what is
 * already there.
 */
#include "common/json_write.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvelin::json {
namespace {

using namespace std::string_view_literals;

// Wraps `append_string` in a fresh buffer, so each case compares the whole quoted output, quotes
// included.
std::string json_string(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(AppendString, EscapesExactlyTheShortFormsAndLowControls) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"sv, R"("\u0000")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      // Nothing else is escaped.
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"unknown method: x\"}\n{", R"("unknown method: x\"}\n{")"},
  };
  // The raw input is streamed as the failure message, so a failing case shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(json_string(c.input), c.written) << c.input;
}

TEST(AppendString, EveryByteBelowSpaceIsEscaped) {
  const std::string_view short_forms[] = {{"\\b"}, {"\\t"}, {"\\n"}, {"\\f"}, {"\\r"}};
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
      // Maps the five bytes that have short escapes to their index, because 0x0B has none: 0x08→0
      // (\b), 0x0A→2 (\n), 0x0C→3 (\f), 0x0D→4 (\r). Using plain `c - 0x08` would send 0x0C to
      // index 4.
      expected = short_forms[c == 0x0C ? 3 : c == 0x0D ? 4 : c - 0x08];
    } else {
      expected = fmt::format("\\u{:04x}", c);
    }
    EXPECT_EQ(json_string(std::string(1, static_cast<char>(c))), "\"" + expected + "\"") << c;
  }
}

TEST(AppendString, ReplacesIllFormedUtf8) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string_view input;
    std::string written;
  };
  const Case cases[] = {
      {"a\xFF" "b", fmt::format("\"a{}b\"", kReplacement)},
      {"\xC3(", fmt::format("\"{}(\"", kReplacement)},
      {"\xC0\xAF", fmt::format("\"{0}{0}\"", kReplacement)},              // overlong '/'
      {"\xED\xA0\x80", fmt::format("\"{0}{0}{0}\"", kReplacement)},      // encoded surrogate
      {"x\xC3\n", fmt::format("\"x{}\\n\"", kReplacement)},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.input), c.written);
}

TEST(StringTextSize, IsWhatAppendStringWrites) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::string_view cases[] = {
      "", "plain", "a\"b\\c/", "\x01\x1f\x7f\b\t\n\f\r", "\u00e9\u00fc\U0001F600", "a\xFF" "b", "\xC0\xAF\xED\xA0\x80x\xC3",
      every_byte,
  };
  // `string_text_size` must equal the length actually written, quotes and escapes included. The
  // 256-byte string covers every byte value at once.
  for (const auto& c : cases) EXPECT_EQ(string_text_size(c), json_string(c).size()) << json_string(c);
}

// Integral doubles keep a trailing ".0". Plain decimal is used up to 1e15 and down to 0.00001;
// outside that range an exponent with no plus sign or padding is used. NaN, the infinities and
// binary values become null.
TEST(AppendCompact, WritesScalarsAndFloatForms) {
  struct Case {
    Json value;
    std::string_view written;
  };
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(75.5), "75.5"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(1.5e16), "1.5e16"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(1e-7), "1e-7"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(-2.5e300), "-2.5e300"},
      // The longest forms: seventeen digits with a sign and four zeros, or an exponent of three.
      {Json(-1.2345678901234567e-5), "-0.000012345678901234568"},
      {Json(-1.2345678901234567e-300), "-1.2345678901234568e-300"},
      {Json(-1234567890123456.7), "-1234567890123456.8"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {Json(std::nan("")), "null"},
      {Json(INFINITY), "null"},
      {Json(-INFINITY), "null"},
      {Json::binary({1, 2}), "null"},
      {Json("x"), R"("x")"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.value), c.written);
}

TEST(AppendCompact, FloatsKeepTheirFormInsideContainers) {
  // NaN inside an array still writes as null, so the array keeps its length.
  Json v = {{"a", 1.0}, {"b", {1e16, 0.00001, 1e-7, -0.0, NAN}}, {"c", {{"d", 2}}}};
  EXPECT_EQ(to_compact(v), R"({"a":1.0,"b":[1e16,0.00001,1e-7,-0.0,null],"c":{"d":2}})");
}

TEST(AppendCompact, AppendsToTheCallersBuffer) {
  std::string out = "prefix:";
  append_compact(out, Json{{"k", "v"}});
  // The OrderedJson array is appended straight after the object, with no separator added.
  append_compact(out, OrderedJson::array({1, 2}));
  EXPECT_EQ(out, R"(prefix:{"k":"v"}[1,2])");
}

TEST(AppendCompact, OrderedJsonKeepsInsertionOrderWhileJsonSortsByBytes) {
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["\xC3\xA9"] = 2;
  ordered["a"] = 3;
  ordered["B"] = 4;
  EXPECT_EQ(to_compact(ordered), "{\"b\":1,\"\xC3\xA9\":2,\"a\":3,\"B\":4}");

  Json sorted;
  sorted["b"] = 1;
  sorted["\xC3\xA9"] = 2;
  sorted["a"] = 3;
  sorted["B"] = 4;
  // The plain Json type orders keys by raw bytes: "B" (0x42) < "a" (0x61) < "b" (0x62) <
  // "\xC3\xA9" (0xC3).
  EXPECT_EQ(to_compact(sorted), "{\"B\":4,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");
}

TEST(ExactInteger, IsWrittenAsItsDigitsAndAnyOtherByteArrayAsNull) {
  const std::string_view big = "123456789012345678901234567890";
  const Json id = exact_integer(big);
  EXPECT_EQ(exact_integer_digits(id), big);
  EXPECT_EQ(to_compact(id), big);
  EXPECT_EQ(to_compact(exact_integer("-123456789012345678901234567890")), "-123456789012345678901234567890");
  // Inside containers, in both layouts and both kinds of value; copies keep it.
  const Json copy = Json::array({id, {{"k", exact_integer("-99999999999999999999")}}});
  // The exact-integer mark survives copying into arrays and objects, so the digits are written
  // bare.
  EXPECT_EQ(to_compact(copy), R"([123456789012345678901234567890,{"k":-99999999999999999999}])");
  EXPECT_EQ(to_pretty(copy), "[\n  123456789012345678901234567890,\n  {\n    \"k\": -99999999999999999999\n  }\n]");
  OrderedJson ordered;
  ordered["id"] = OrderedJson(exact_integer("-18446744073709551616"));
  EXPECT_EQ(to_compact(ordered), R"({"id":-18446744073709551616})");

  // What is not a JSON integer's text is never written as one.
  for (std::string_view text : {"", "-", "01", "-01", "1.5", "1e3", "12a", " 1", "--1"}) {
    // Empty text, a lone sign, leading zeros, fractions, exponents, spaces and doubled signs are
    // all refused. They write null and give no digits back.
    EXPECT_EQ(to_compact(exact_integer(text)), "null") << text;
    EXPECT_EQ(exact_integer_digits(exact_integer(text)), std::nullopt) << text;
  }
  EXPECT_EQ(to_compact(Json::binary({'1', '2'})), "null");
  // A binary value holding the same bytes, with or without subtype 7, still writes null, so the
  // bytes alone do not make an exact integer.
  EXPECT_EQ(to_compact(Json::binary({'1', '2'}, 7)), "null");
  // A number or a string holding the same digits is not an exact integer either.
  EXPECT_EQ(exact_integer_digits(Json(12)), std::nullopt);
  EXPECT_EQ(exact_integer_digits(Json("12")), std::nullopt);
}

TEST(AppendPretty, IndentsByTwoSpacesWithEmptyContainersInline) {
  Json v = {{"a", {1, {{"b", nullptr}}, Json::array(), Json::object()}},
            {"c", "x\ny"},
            {"e", Json::object()},
            {"f", 0.5}};
  // Pretty output indents two spaces per level, puts ": " after keys, writes empty containers
  // inline as [] or {}, and ends with no trailing newline.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"x\\ny\",\n"
            "  \"e\": {},\n"
            "  \"f\": 0.5\n"
            "}");
  EXPECT_EQ(to_pretty(Json::array()), "[]");
  EXPECT_EQ(to_pretty(Json::object()), "{}");
  EXPECT_EQ(to_pretty(Json(1e16)), "1e16");
  EXPECT_EQ(to_pretty(Json::array({Json::array()})), "[\n  []\n]");

  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = OrderedJson::array({true});
  std::string out = "> ";
  // `append_pretty` adds after the existing "> " prefix and keeps the OrderedJson insertion order,
  // so "z" comes before "a".
  append_pretty(out, ordered);
  EXPECT_EQ(out, "> {\n  \"z\": 1,\n  \"a\": [\n    true\n  ]\n}");
}

}  // namespace
}  // namespace corvelin::json
