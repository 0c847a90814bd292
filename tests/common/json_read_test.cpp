/*
 * Tests for the JSON reader in common/json_read: what parse_strict accepts and the exact message
 * and position of each refusal, how ArrayElements reads an array one element at a time, which
 * integers ExactIntegersIn keeps as digits, how parse_noting_repeats notes repeated keys in a
 * RepeatedKeys, how a read is charged against a MessageBudget, and how JsonError and the typed
 * getters word their faults. expect_refused and read_elements hold the shared checks: the first
 * compares a refusal's display text, the second reads each array twice, through next and
 * next_text, and requires both to agree.
 */
#include "common/json_read.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

namespace corvelin::json {
namespace {

using namespace std::string_view_literals;

// One refusal case: a text and the display string its error must have, compared in full, position
// included.
struct Refused {
  std::string_view input;
  std::string_view display;
};

// Parses with the given duplicate-key policy, Refuse unless a case asks otherwise. ASSERT_FALSE
// returns from this helper alone, so a case that is wrongly accepted fails without stopping the
// loop over the remaining cases.
void expect_refused(const Refused& c, DuplicateKeys duplicates = DuplicateKeys::Refuse) {
  auto r = parse_strict(c.input, duplicates);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.input;
  EXPECT_EQ(r.error().display(), c.display) << "input: " << c.input;
}

// Positions are 1-based columns of the byte that stopped the read, so "x" fails at column 1 and
// "{} x" at column 4. At end of input the column is the count of bytes read on that line, so ""
// gives column 0 and "   " gives column 3. Comments of either style are refused like any other
// stray text.
TEST(ParseStrict, RefusesMalformedStructureWithPosition) {
  const Refused cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"truex", "trailing characters at line 1 column 5"},
      {"// c\n1", "expected value at line 1 column 1"},
      {"1 /* c */", "trailing characters at line 1 column 3"},
  };
  // Each case runs on its own, and each failure names its input.
  for (const auto& c : cases) expect_refused(c);
}

// Only space, tab, CR and LF count as whitespace around the value and between tokens.
TEST(ParseStrict, AcceptsOnlyJsonWhitespaceAroundTheValue) {
  auto ok = parse_strict(" \t\r\n[ 1 ,\n2 ]\r\n\t ");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // The whitespace-laden text reads as the plain two-item array.
  EXPECT_EQ(*ok, Json::array({1, 2}));

  // The last case needs the sv suffix: a plain literal would end the string_view at the NUL, and
  // the trailing byte would never be read.
  const Refused cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // byte-order mark
      {"{}\f", "trailing characters at line 1 column 3"},
      {"\f{}", "expected value at line 1 column 1"},
      {"1\xC2\xA0", "trailing characters at line 1 column 2"},  // no-break space
      {"1\v", "trailing characters at line 1 column 2"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(ParseStrict, RefusesAKeyGivenTwiceInOneObject) {
  const Refused cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 22"},
      {R"({"x":[{"k":1,"k":2}]})", "duplicate field `k` at line 1 column 16"},
      // The same key after unescaping is the same key.
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
  };
  for (const auto& c : cases) expect_refused(c);

  // The same key in different objects is fine.
  auto ok = parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // The later object in "b" reads back its own "a", so keys are checked per object and not across
  // the text.
  EXPECT_EQ((**ok)["b"][1]["a"], 2);

  // A reader of a format that allows it keeps the last value of the
  // outermost object alone; every object inside stays strict.
  auto last = parse_strict(R"({"a":1,"x":{"k":1},"a":{"b":[3]}})", DuplicateKeys::OuterLastWins);
  ASSERT_TRUE(last.has_value()) << last.error().display();
  EXPECT_EQ(to_compact(*last), R"({"a":{"b":[3]},"x":{"k":1}})");
  // Here the repeat is inside "x", not in the outermost object, so it is refused at the closing
  // quote of the second "k", column 21.
  expect_refused({R"({"a":1,"x":{"k":1,"k":[2]}})", "duplicate field `k` at line 1 column 21"},
                 DuplicateKeys::OuterLastWins);
  // When the text's top value is an array, no object is the outermost one, so a repeat in its
  // element is refused.
  expect_refused({R"([{"k":1,"k":2}])", "duplicate field `k` at line 1 column 11"}, DuplicateKeys::OuterLastWins);
}

// Returns `depth` opening characters followed by as many closing ones; nested(2, '[', ']') is
// "[[]]".
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Strips the four JSON whitespace characters from both ends, e.g. "  [1] \n" gives "[1]". An empty
// or all-whitespace text gives an empty view.
std::string_view trim_json_ws(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n\r") - first + 1);
}

// What ArrayElements gives for a text: each element written compact, then
// "fault: " and the fault if one ended the reading. Checking the text alone
// (next_text) must find the same: the same fault, each element's text reading
// as that element.
std::vector<std::string> read_elements(std::string_view text, std::optional<ExactIntegersIn> exact = std::nullopt) {
  // Runs one pass of the reader with `step`, which is either next or next_text. A fault is
  // recorded as the last line and ends the pass; an expected holding an empty optional is the
  // normal end. One more step after either must report that same end, so a reader that has faulted
  // or finished yields nothing further.
  const auto read = [&](auto step, auto write) {
    std::vector<std::string> out;
    ArrayElements reader(text, exact);
    for (;;) {
      auto element = step(reader);
      if (!element) {
        out.push_back("fault: " + element.error().display());
        break;
      }
      if (!*element) break;
      out.push_back(write(**element));
    }
    const auto after = step(reader);
    EXPECT_TRUE(after.has_value() && !after->has_value()) << "more after the end: " << text;
    return out;
  };
  // The value pass writes each element in compact form. With it, the element's noted repeats are
  // ignored.
  const auto elements = read([](ArrayElements& r) { return r.next(); }, [](const ArrayElement& e) { return to_compact(e.value); });
  // The text pass requires each element's text to have no surrounding whitespace and to parse
  // alone, with the same ExactIntegersIn, to the same compact form as the value pass. A text that
  // does not parse is recorded with an "unreadable: " prefix, so the comparison below fails.
  const auto texts = read([](ArrayElements& r) { return r.next_text(); }, [&](std::string_view element) {
    EXPECT_EQ(element, trim_json_ws(element)) << text;
    RepeatedKeys unused;
    auto alone = parse_noting_repeats(element, unused, {}, exact);
    return alone ? to_compact(*alone) : "unreadable: " + alone.error().display();
  });
  // Both passes must match line for line, the fault line included, so next_text reports each fault
  // with the same message and position as next.
  EXPECT_EQ(texts, elements) << text;
  return elements;
}

// Each case is checked against its fixed expected list, then against reading the whole text at
// once.
TEST(ArrayElements, ReadsOneElementAtATimeWithTheFaultsOfTheWholeRead) {
  struct Case {
    std::string text;
    std::vector<std::string> read;
  };
  // The nesting cases count the outer array. nested(128) reads whole at depth 128 and yields one
  // element nested 127 deep. In "[1," followed by 128 brackets, the last bracket is the 129th open
  // container; it stands at column 3 + 128 = 131, which is where the reader refuses.
  const Case cases[] = {
      {"[]", {}},
      {" \t[ 1 ,\n{\"a\":[2,{}]} , \"x\",null ]\r\n", {"1", R"({"a":[2,{}]})", R"("x")", "null"}},
      {"[[1,2],[]]", {"[1,2]", "[]"}},
      // A key given twice is noted, not refused (the element's reader decides).
      {R"([1,{"a":1,"a":2}])", {"1", R"({"a":2})"}},
      // Faults after valid elements, placed in the whole text.
      {"[{},{},x]", {"{}", "{}", "fault: expected value at line 1 column 8"}},
      {"[1,2] 3", {"1", "2", "fault: trailing characters at line 1 column 7"}},
      {"[1]x", {"1", "fault: trailing characters at line 1 column 4"}},
      {"[1,", {"1", "fault: EOF while parsing a value at line 1 column 3"}},
      {"[1", {"1", "fault: EOF while parsing a list at line 1 column 2"}},
      {"[", {"fault: EOF while parsing a list at line 1 column 1"}},
      {"[1,]", {"1", "fault: trailing comma at line 1 column 4"}},
      {"[,1]", {"fault: expected value at line 1 column 2"}},
      {"[1 2]", {"1", "fault: expected `,` or `]` at line 1 column 4"}},
      {"[1,\n2,\n{\"a\" 1}]", {"1", "2", "fault: expected `:` at line 3 column 6"}},
      {"[1,\"a\xFF\"]", {"1", "fault: invalid unicode code point at line 1 column 7"}},
      {"[1,1e400]", {"1", "fault: number out of range at line 1 column 8"}},
      {"[1,{\"k\":[}]", {"1", "fault: expected value at line 1 column 10"}},
      {"x[1]", {"fault: expected value at line 1 column 1"}},
      {"", {"fault: EOF while parsing a value at line 1 column 0"}},
      // Not an array: what it is, once it is known to be JSON.
      {R"({"a":1})", {"fault: invalid type: map, expected a sequence"}},
      {" 5 ", {"fault: invalid type: integer `5`, expected a sequence"}},
      {R"({"a":1,"a":2})", {"fault: invalid type: map, expected a sequence"}},
      {R"({"a":)", {"fault: EOF while parsing a value at line 1 column 5"}},
      // Nesting counts the outer array, as reading the text whole does.
      {nested(128, '[', ']'), {nested(127, '[', ']')}},
      {"[1," + nested(128, '[', ']') + "]", {"1", "fault: recursion limit exceeded at line 1 column 131"}},
  };
  // Where the whole read fails, the element reader's last line must be that same fault. Where it
  // gives an array, the elements must equal its items. A whole read that is JSON but no array is
  // checked only against the fixed list.
  for (const auto& c : cases) {
    const auto read = read_elements(c.text);
    EXPECT_EQ(read, c.read) << c.text;
    // The same text read whole: the same fault, or the same elements.
    RepeatedKeys repeated;
    const auto whole = parse_noting_repeats(c.text, repeated);
    if (!whole) {
      // Guards read.back() on the next line: a failed whole read must leave at least the fault
      // line.
      ASSERT_FALSE(read.empty()) << c.text;
      EXPECT_EQ(read.back(), "fault: " + whole.error().display()) << c.text;
    } else if ((*whole)->is_array()) {
      std::vector<std::string> items;
      for (const auto& item : **whole) items.push_back(to_compact(item));
      EXPECT_EQ(read, items) << c.text;
    }
  }
}

// Each element gets its own RepeatedKeys, and notes are attached to the object in which the key
// repeated.
TEST(ArrayElements, NotesTheRepeatedKeysOfEachElementApart) {
  ArrayElements reader(R"([{"k":1,"k":2,"o":{"j":1,"j":2}},{"k":3},{"k":{"m":1,"m":2}}])");
  auto first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  const auto& [one, one_repeats] = **first;
  EXPECT_TRUE(one_repeats.contains(one, "k"));
  EXPECT_TRUE(one_repeats.contains((*one)["o"], "j"));
  auto second = reader.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  // The second element has no repeat of its own; nothing noted in the first carries over to it.
  EXPECT_TRUE((*second)->repeated.empty());
  auto third = reader.next();
  ASSERT_TRUE(third.has_value() && third->has_value());
  const auto& [three, three_repeats] = **third;
  // In the third element "k" appears once, so it is not noted; only "m" inside its value is.
  EXPECT_FALSE(three_repeats.contains(three, "k"));
  EXPECT_TRUE(three_repeats.contains((*three)["k"], "m"));
  // Past the last element, next returns a value holding an empty optional rather than an error.
  const auto end = reader.next();
  EXPECT_TRUE(end.has_value() && !end->has_value());
}

// Exact integers apply inside the member "id" of an object and, with the 3, to the array item at
// index 3; the cases below show both.
constexpr ExactIntegersIn kExact{"id", 3};

// Checks exact digits first, so a kept large integer is reported as "exact" and not by its numeric
// type. A null pointer means the member was not there; any other value falls through to type_name.
std::string_view kind_of(const Json* v) {
  if (!v) return "absent";
  if (exact_integer_digits(*v)) return "exact";
  if (v->is_number_unsigned()) return "unsigned";
  if (v->is_number_integer()) return "integer";
  if (v->is_number_float()) return "float";
  return v->type_name();
}

// Digits are kept only where an integer does not fit 64 bits and the text has no fraction or
// exponent. Anywhere else the same digits become the nearest double.
TEST(ExactIntegersIn, KeepTheDigitsOfLargeIntegersInsideTheNamedMemberAlone) {
  // `kind` is the type of the member "id" or of the fourth item.
  struct Case {
    std::string text;
    std::string compact;  // the value written back
    std::string_view kind;
  };
  const std::string digits400(400, '7');
  // In the first case the same 30 digits are kept under "id" but written as 1.2345678901234568e29
  // under "p". A fraction (".0"), an exponent (1e3) or "-0" makes a float even inside "id".
  const Case cases[] = {
      {R"({"id":123456789012345678901234567890,"p":123456789012345678901234567890})",
       R"({"id":123456789012345678901234567890,"p":1.2345678901234568e29})", "exact"},
      {R"({"id":-123456789012345678901234567890})", R"({"id":-123456789012345678901234567890})", "exact"},
      {R"({"id":18446744073709551616})", R"({"id":18446744073709551616})", "exact"},
      {R"({"id":-9223372036854775809})", R"({"id":-9223372036854775809})", "exact"},
      {R"({"id":)" + digits400 + "}", R"({"id":)" + digits400 + "}", "exact"},
      // What fits 64 bits, floats and -0 read as ever.
      {R"({"id":18446744073709551615})", R"({"id":18446744073709551615})", "unsigned"},
      {R"({"id":-9223372036854775808})", R"({"id":-9223372036854775808})", "integer"},
      {R"({"id":1.5})", R"({"id":1.5})", "float"},
      {R"({"id":1e3})", R"({"id":1000.0})", "float"},
      {R"({"id":123456789012345678901234567890.0})", R"({"id":1.2345678901234568e29})", "float"},
      {R"({"id":-0})", R"({"id":-0.0})", "float"},
      // Anywhere inside the member; nowhere else.
      {R"({"id":[99999999999999999999,{"k":-99999999999999999999},1e20]})",
       R"({"id":[99999999999999999999,{"k":-99999999999999999999},1e20]})", "array"},
      {R"({"x":{"id":99999999999999999999},"y":[0,1,2,99999999999999999999]})",
       R"({"x":{"id":1e20},"y":[0,1,2,1e20]})", "absent"},
      {R"(["2.0","m",99999999999999999999,99999999999999999999])", R"(["2.0","m",1e20,99999999999999999999])",
       "exact"},
      {R"([0,1,2,[99999999999999999999],99999999999999999999])", R"([0,1,2,[99999999999999999999],1e20])",
       "array"},
  };
  // Each case is read with kExact and written back; the kind of the selected value is then
  // checked.
  for (const auto& c : cases) {
    RepeatedKeys repeated;
    const auto v = parse_noting_repeats(c.text, repeated, {}, kExact);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ(to_compact(*v), c.compact) << c.text;
    // An object case selects its "id" member, or null when it has none; an array case selects its
    // item at index 3.
    const Json* id = (*v)->is_object() ? ((*v)->contains("id") ? &(*v)->at("id") : nullptr) : &(*v)->at(3);
    EXPECT_EQ(kind_of(id), c.kind) << c.text;
  }

  // Elsewhere, and without the option, a large integer is a double, and one
  // beyond a double's range is refused.
  RepeatedKeys repeated;
  // Without the option, the same member gives the nearest double, written 1e20.
  EXPECT_EQ(to_compact(*parse_noting_repeats(R"({"id":99999999999999999999})", repeated)), R"({"id":1e20})");
  // With the option, 400 digits outside "id" exceed a double's range and are refused. The position
  // is the last digit: 5 bytes of `{"p":` and then 400 digits make column 405.
  EXPECT_EQ(parse_noting_repeats(R"({"p":)" + digits400 + "}", repeated, {}, kExact).error().display(),
            "number out of range at line 1 column 405");

  // Each element of an array read element by element is a value of its own.
  EXPECT_EQ(read_elements(R"([{"id":99999999999999999999},["2.0","m",null,-99999999999999999999],)"
                          R"(99999999999999999999,{"p":{"id":99999999999999999999}}])",
                          kExact),
            (std::vector<std::string>{R"({"id":99999999999999999999})", R"(["2.0","m",null,-99999999999999999999])",
                                      "1e20", R"({"p":{"id":1e20}})"}));
}

// A later value replaces an earlier one for the same key, and the repeated key is noted against
// the object it was repeated in. Keys named in kOwn are still refused in the outermost object.
TEST(ParseNotingRepeats, KeepsTheLaterValueAndNotesTheKeyInItsObject) {
  RepeatedKeys repeated;
  constexpr std::array<std::string_view, 1> kOwn{"id"};
  auto v = parse_noting_repeats(R"({"p":{"k":1,"x":[{"m":1,"m":2}],"k":2,"q":3},"o":1,"o":2,"id":1})", repeated, kOwn);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  // Written back with only the later values and keys in byte order; the notes are kept apart from
  // the value.
  EXPECT_EQ(to_compact(*v), R"({"id":1,"o":2,"p":{"k":2,"q":3,"x":[{"m":2}]}})");
  const Json& p = (**v)["p"];
  EXPECT_TRUE(repeated.contains(p, "k"));
  EXPECT_FALSE(repeated.contains(p, "q"));
  EXPECT_TRUE(repeated.contains(p["x"][0], "m"));
  EXPECT_TRUE(repeated.contains(*v, "o"));
  EXPECT_TRUE(repeated.any_in(p));
  // any_in looks at the given value alone: the array "x" reports nothing, even though an object
  // inside it has a repeat.
  EXPECT_FALSE(repeated.any_in(p["x"]));

  // Only the named keys of the outermost object are still refused there.
  RepeatedKeys unused;
  // The repeat of "id" inside "p" is only noted. The one in the outermost object is refused at the
  // closing quote of its second occurrence, column 32.
  auto refused = parse_noting_repeats(R"({"p":{"id":1,"id":2},"id":1,"id":2})", unused, kOwn);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "duplicate field `id` at line 1 column 32");

  // Moves keep what was noted; what lies outside a part is dropped from it.
  Json moved = std::move((**v)["p"]);
  // within keeps only the notes on objects inside the given value, so "o", noted on the outer
  // object, is dropped.
  const RepeatedKeys of_p = repeated.within(moved);
  EXPECT_TRUE(of_p.contains(moved, "k"));
  EXPECT_TRUE(of_p.contains(moved["x"][0], "m"));
  EXPECT_FALSE(of_p.contains(*v, "o"));
  // first_of returns the first of the names that was repeated in that object: "q" was not, "k"
  // was.
  EXPECT_EQ(of_p.first_of(moved, std::array<std::string_view, 2>{"q", "k"}), "k");
  // The first given twice in reading order, whatever the order of the names.
  auto two = parse_noting_repeats(R"({"z":1,"b":1,"a":1,"a":2,"z":2,"b":2})", repeated);
  ASSERT_TRUE(two.has_value());
  // The second occurrences come in the order a, z, b, so the answer follows reading order and not
  // the order the names are passed in. Without "a" the answer is "z", and a name never repeated
  // gives nullopt.
  EXPECT_EQ(repeated.first_of(*two, std::array<std::string_view, 3>{"b", "z", "a"}), "a");
  EXPECT_EQ(repeated.first_of(*two, std::array<std::string_view, 2>{"b", "z"}), "z");
  EXPECT_EQ(repeated.first_of(*two, std::array<std::string_view, 1>{"q"}), std::nullopt);
  // none() holds no notes, so it reports no key for any value.
  EXPECT_FALSE(RepeatedKeys::none().contains(moved, "k"));
  // Taken rather than copied: the same notes.
  RepeatedKeys copy = repeated;
  // The rvalue form of within is called on a copy so that `repeated` stays usable; it must keep
  // the same notes as the const form.
  const RepeatedKeys taken = std::move(copy).within(moved);
  EXPECT_TRUE(taken.contains(moved, "k"));
  EXPECT_TRUE(taken.contains(moved["x"][0], "m"));
  EXPECT_FALSE(taken.contains(*v, "o"));
}

// The first "a" had a repeated "k", but it was replaced by the later "a", so its notes are dropped
// with it. Only "a" itself stays noted, against the outer object.
TEST(ParseNotingRepeats, ForgetsWhatWasNotedInsideAReplacedValue) {
  RepeatedKeys repeated;
  auto v = parse_noting_repeats(R"({"a":{"k":1,"k":2},"a":{"k":3}})", repeated);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(repeated.contains(*v, "a"));
  EXPECT_FALSE(repeated.contains((**v)["a"], "k"));
}


// Depth 128 is allowed; 129 is refused at the 129th opening bracket. At 100000 the refusal comes
// at that same column 129, so reading stops at the first container past the limit.
TEST(ParseStrict, AllowsNestingUpTo128) {
  EXPECT_TRUE(parse_strict(nested(128, '[', ']')).has_value());
  EXPECT_EQ(parse_strict(nested(129, '[', ']')).error().display(),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_strict(nested(100000, '[', ']')).error().display(),
            "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Each `{"a":` is 5 bytes, so the 129th opening brace stands at column 128 * 5 + 1 = 641.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_strict(objects).error().display(),
            "recursion limit exceeded at line 1 column 641");
  // Depth counts open containers, not all containers seen.
  std::string siblings = "[";
  // 200 siblings of depth 2 inside one array open 401 containers in all, yet never more than 3 at
  // once, so the text is read.
  for (int i = 0; i < 200; ++i) siblings += "[[]],";
  siblings += "[]]";
  EXPECT_TRUE(parse_strict(siblings).has_value());
}

TEST(ParseStrict, ReadsStringEscapes) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", "\0"sv},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
    EXPECT_EQ((*r)->get_ref<const std::string&>(), c.text) << c.input;
  }
}

TEST(ParseStrict, RefusesBadStrings) {
  const Refused cases[] = {
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\U0041")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      // Ill-formed UTF-8: stray byte, truncated sequence, encoded surrogate,
      // overlong form, beyond U+10FFFF; reported at the end of the string.
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"\"\xFF", "EOF while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) expect_refused(c);
}

// A plain non-negative integer reads as unsigned and a negative one as signed. A fraction, an
// exponent or "-0" makes a float, as does an integer past the 64-bit range. A value below the
// smallest double becomes 0, and 0 with any exponent stays 0 rather than going out of range.
TEST(ParseStrict, ClassifiesNumbers) {
  using value_t = Json::value_t;
  struct Case {
    std::string_view input;
    value_t type;
    double value;  // compared for every type
  };
  const Case cases[] = {
      {"0", value_t::number_unsigned, 0},
      {"42", value_t::number_unsigned, 42},
      {"-1", value_t::number_integer, -1},
      {"-0", value_t::number_float, -0.0},
      {"0.0", value_t::number_float, 0},
      {"1.0", value_t::number_float, 1},
      {"1e2", value_t::number_float, 100},
      {"1E+2", value_t::number_float, 100},
      {"25e-1", value_t::number_float, 2.5},
      {"-1.5", value_t::number_float, -1.5},
      {"0.1", value_t::number_float, 0.1},
      {"18446744073709551616", value_t::number_float, 18446744073709551616.0},
      {"-9223372036854775809", value_t::number_float, -9223372036854775809.0},
      {"1e-400", value_t::number_float, 0},
      {"0e999999999999999999999", value_t::number_float, 0},
      {"1.7976931348623157e308", value_t::number_float, 1.7976931348623157e308},
      {"5e-324", value_t::number_float, 5e-324},
      // Correctly rounded: halfway between two doubles goes to the even one.
      {"9007199254740993.0", value_t::number_float, 9007199254740992.0},
      {"2.2250738585072011e-308", value_t::number_float, 2.2250738585072011e-308},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
    EXPECT_EQ((*r)->type(), c.type) << c.input;
    // The value is compared as a double whatever the type, so one expected number checks unsigned,
    // signed and float cases alike.
    EXPECT_EQ((*r)->get<double>(), c.value) << c.input;
    // == treats 0.0 and -0.0 as equal, so the sign is compared apart; this is what tells "-0" from
    // "0.0".
    EXPECT_EQ(std::signbit((*r)->get<double>()), std::signbit(c.value)) << c.input;
  }

  auto max_u = parse_strict("18446744073709551615");
  // The largest u64 still reads as unsigned, exactly.
  EXPECT_EQ((*max_u)->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  auto min_i = parse_strict("-9223372036854775808");
  // The smallest i64 stays a signed integer; one below it is a float, as the cases above show.
  ASSERT_EQ((*min_i)->type(), value_t::number_integer);
  EXPECT_EQ((*min_i)->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  auto neg_zero = parse_strict("-1e-400");
  // Underflow keeps the sign: -1e-400 becomes negative zero.
  EXPECT_TRUE(std::signbit((*neg_zero)->get<double>()));
  // An integer too long for u64 reads as a float.
  auto huge = parse_strict(std::string(300, '9'));
  ASSERT_TRUE(huge.has_value()) << huge.error().display();
  // 300 nines round to exactly 1e300; with 400 nines, a fraction and an exponent of -100 the
  // result is the same.
  EXPECT_EQ((*huge)->get<double>(), 1e300);
  EXPECT_EQ((*parse_strict(std::string(400, '9') + ".5e-100"))->get<double>(), 1e300);
}

// Leading zeros, a leading "+" or ".", a missing fraction or exponent digit, and NaN or Infinity
// are refused. Overflow past the largest double is reported at the number's last byte: "1e400" at
// column 5, "[1.8e308]" at column 8.
TEST(ParseStrict, RefusesBadNumbers) {
  const Refused cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1x", "trailing characters at line 1 column 2"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
  };
  for (const auto& c : cases) expect_refused(c);
  // Appended rather than concatenated: g++ 12 reports a false out-of-bounds
  // copy for operator+ on a temporary here.
  std::string long_number(400, '9');
  long_number += ".0";
  // 400 digits and ".0" end at column 402, where the overflow is reported.
  EXPECT_EQ(parse_strict(long_number).error().display(), "number out of range at line 1 column 402");
}

// For these texts the writer reproduces the input byte for byte: integers keep their form, floats
// keep ".0" or an exponent as written here, "-0.0" keeps its sign, and DEL and non-ASCII stay raw.
TEST(ParseStrict, RoundTripsThroughTheWriter) {
  const std::string_view docs[] = {
      R"({"a":[1,-2,3.5,true,false,null,"x\ny"],"b":{},"c":[]})",
      R"([1.0,1e16,1e-7,0.00001,-0.0,18446744073709551615,-9223372036854775808])",
      R"({"esc":"\"\\\b\f\n\r\t\u0001\u001f","plain":"/é😀)" "\x7f" R"("})",
      R"("")",
      "null",
  };
  for (auto doc : docs) {
    auto r = parse_strict(doc);
    ASSERT_TRUE(r.has_value()) << doc << ": " << r.error().display();
    EXPECT_EQ(to_compact(*r), doc);
  }
  // Keys come out in byte order whatever order they came in.
  EXPECT_EQ(to_compact(*parse_strict(R"({"b":1,"a":{"z":1,"y":2}})")),
            R"({"a":{"y":2,"z":1},"b":1})");
}

// A sanitizer's allocator keeps its own books, which mallinfo2 does not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorCounts = false;
#else
// When false, the byte comparisons against mallinfo2 are skipped and only the budget behaviour is
// checked.
constexpr bool kAllocatorCounts = true;
#endif

// What a read builds counts against its charge, an estimate that is never
// below what the values really hold (the allocator's own count, taken with
// the read alone on this thread) nor far above it; past the budget the read
// stops, holding no more than the budget and one step of the estimate.
TEST(BudgetedRead, CountsWhatItBuildsAndStopsPastTheBudget) {
  // Joins n copies of `piece` with commas between `open` and `close`; repeat("1", 3, "[", "]") is
  // "[1,1,1]".
  const auto repeat = [](std::string_view piece, std::size_t n, std::string_view open, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += piece;
    }
    return out + std::string(close);
  };
  const std::string long_text(300, 'x');
  // Runs of plain bytes around several escape forms, so the decoded string is shorter than its
  // text.
  const std::string escaped = "\"" + std::string(200, 'a') + "\\n\\u00e9\\ud83d\\ude00" + std::string(200, 'b') + "\"";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty objects", repeat("{}", 200000, "[", "]")},
      {"empty arrays", repeat("[]", 200000, "[", "]")},
      {"members", [] {
         std::string out = "{";
         for (int i = 0; i < 50000; ++i) out += fmt::format(R"({}"key_{}_longer_than_sso":{})", i ? "," : "", i, i);
         return out + "}";
       }()},
      {"short strings", repeat(R"("s")", 200000, "[", "]")},
      {"long strings", repeat("\"" + long_text + "\"", 20000, "[", "]")},
      {"escaped strings", repeat(escaped, 20000, "[", "]")},
      {"nested", repeat(R"({"a":[1,2,{"b":"c"}],"d":{"e":null}})", 40000, "[", "]")},
      {"exact integers", repeat("123456789012345678901234567890", 50000, "[1,2,3,", "]")},
      {"keys given twice", [] {
         std::string out = "{";
         for (int i = 0; i < 50000; ++i) out += fmt::format(R"({0}"k{1}":{1},"k{1}":{1})", i ? "," : "", i);
         return out + "}";
       }()},
      {"long keys given twice", [] {
         std::string out = "{";
         for (int i = 0; i < 20000; ++i) out += fmt::format(R"({0}"key_{1}_longer_than_sso":0,"key_{1}_longer_than_sso":1)", i ? "," : "", i);
         return out + "}";
       }()},
      {"keys given twice in many objects", repeat(R"({"a":0,"a":1,"b":{"c":0,"c":1}})", 40000, "[", "]")},
  };
  // The first read runs under a 2^34-byte budget, far above what any case needs, so it measures
  // the charge without being stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The charge points at the guard and the guard at the budget, so they are declared in that
    // order and destroyed in reverse.
    MessageBudget budget(1ull << 34);
    MessageGuard share(budget);
    ValueCharge charge(&share);
    RepeatedKeys repeated;
    const std::optional<ExactIntegersIn> exact =
        std::string_view(c.name) == "exact integers" ? std::optional(ExactIntegersIn{"", 3}) : std::nullopt;
    // The difference in bytes in use, taken around the read alone, is what the finished value
    // still holds.
    const std::size_t before = mallinfo2().uordblks;
    auto value = parse_noting_repeats(c.text, repeated, {}, exact, &charge);
    const std::size_t held = mallinfo2().uordblks - before;
    ASSERT_TRUE(value.has_value()) << value.error().display();
    if (kAllocatorCounts) {
      // A few small blocks of the read's own (its result's wrapper) are not
      // the values'.
      EXPECT_GE(charge.bytes() + 4096, held);
      EXPECT_LE(charge.bytes(), 2 * held);
    }

    // The same read under a budget a tenth of what it needs.
    MessageBudget small(charge.bytes() / 10);
    MessageGuard small_share(small);
    ValueCharge small_charge(&small_share);
    auto stopped = parse_noting_repeats(c.text, repeated, {}, exact, &small_charge);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().over_budget);
    EXPECT_EQ(stopped.error().display(), "message budget exceeded");
    EXPECT_LE(small.held(), small.limit());
    // Over the same small guard, each element gets a fresh charge. The loop ends at the array's
    // end or at its first fault, and the test makes no claim about which.
    ArrayElements elements(c.text, exact);
    if (c.text.starts_with('[')) {
      // One element at a time: each within the budget on its own.
      for (;;) {
        ValueCharge element_charge(&small_share);
        auto element = elements.next(&element_charge);
        if (!element || !*element) break;
      }
    }
  }
}

// The budget is zero, yet a typical request reads. Its charge is above zero and no more than
// kConnectionAllowanceBytes, which the test takes to be covered without drawing on the budget.
TEST(BudgetedRead, ASmallRequestNeverTouchesTheBudget) {
  MessageBudget none(0);
  MessageGuard share(none);
  ValueCharge charge(&share);
  RepeatedKeys repeated;
  EXPECT_TRUE(
      parse_noting_repeats(R"({"jsonrpc":"2.0","method":"health.liveness","params":{"a":[1,2,3]},"id":1})", repeated, {},
                           std::nullopt, &charge)
          .has_value());
  EXPECT_GT(charge.bytes(), 0u);
  EXPECT_LE(charge.bytes(), kConnectionAllowanceBytes);
  // Without a charge nothing is counted, however large.
  EXPECT_TRUE(parse_strict("[\"" + std::string(1 << 20, 'x') + "\"]").has_value());
}

// A positioned error displays as "<message> at line L column C". The debug form quotes the message
// and lists line and column; fmt formats an error with its display form.
TEST(JsonError, DisplayAndDebugForms) {
  const JsonError positioned{"expected value", 1, 1};
  EXPECT_EQ(positioned.display(), "expected value at line 1 column 1");
  EXPECT_EQ(positioned.debug(), R"(Error("expected value", line: 1, column: 1))");
  EXPECT_EQ(fmt::format("parse error: {}", positioned), "parse error: expected value at line 1 column 1");

  // A data fault has line and column 0; its display leaves the position out, while its debug form
  // shows the zeros.
  const JsonError data = missing_field("id");
  EXPECT_EQ(data.display(), "missing field `id`");
  EXPECT_EQ(data.debug(), "Error(\"missing field `id`\", line: 0, column: 0)");
  // The debug form escapes the quote and backslash that the message already holds.
  EXPECT_EQ(invalid_type(Json("a\"b"), "u8").debug(),
            R"(Error("invalid type: string \"a\\\"b\", expected u8", line: 0, column: 0))");
}

TEST(JsonError, DescribesFoundValues) {
  struct Case {
    Json value;
    std::string_view text;
  };
  const Case cases[] = {
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5u), "integer `5`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(1.0), "floating point `1.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(1e16), "floating point `10000000000000000.0`"},
      {Json(1e-7), "floating point `0.0000001`"},
      {Json(std::nan("")), "floating point `NaN`"},
      {Json(-INFINITY), "floating point `-inf`"},
      {Json("abc"), R"(string "abc")"},
      {Json("a\"b\n\x1b"), R"(string "a\"b\n\u{1b}")"},
      {Json(nullptr), "null"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  // The description is compared as it appears inside the fault templates below.
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(c.value), c.text);
}

// unknown_field and unknown_variant word their list by its length: none gives "there are no …",
// one names that name, two are joined by "or", and more are given as "one of" with commas.
TEST(JsonError, DataFaultTemplates) {
  const std::span<const std::string_view> none;
  const std::string_view one[] = {"secs_since_epoch"};
  const std::string_view two[] = {"secs_since_epoch", "nanos_since_epoch"};
  const std::string_view four[] = {"Low", "Medium", "High", "Critical"};
  struct Case {
    JsonError error;
    std::string_view display;
  };
  const Case cases[] = {
      {invalid_type(Json(1u), "struct Request"), "invalid type: integer `1`, expected struct Request"},
      {invalid_type_desc("unit variant", "struct variant"),
       "invalid type: unit variant, expected struct variant"},
      {invalid_value(Json::object(), "map with a single key"),
       "invalid value: map, expected map with a single key"},
      {invalid_value_desc("integer `70000`", "u16"), "invalid value: integer `70000`, expected u16"},
      {invalid_length(1, "struct Request with 4 elements"),
       "invalid length 1, expected struct Request with 4 elements"},
      {duplicate_field("method"), "duplicate field `method`"},
      {unknown_field("x", none), "unknown field `x`, there are no fields"},
      {unknown_field("x", one), "unknown field `x`, expected `secs_since_epoch`"},
      {unknown_field("x", two),
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {unknown_variant("critical", four),
       "unknown variant `critical`, expected one of `Low`, `Medium`, `High`, `Critical`"},
      {unknown_variant("x", none), "unknown variant `x`, there are no variants"},
  };
  // Every data fault carries no position, so line stays 0.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.line, 0u);
  }
}

// Turns a getter's result into the text compared below: the error's display, the string a pointer
// refers to, or the value formatted with fmt.
template <class T>
std::string outcome(const std::expected<T, JsonError>& r) {
  if (!r) return r.error().display();
  if constexpr (std::is_same_v<T, const std::string*>) {
    return **r;
  } else {
    return fmt::format("{}", *r);
  }
}

// A value of the wrong JSON type gives "invalid type"; a number of the right type but outside the
// target's range gives "invalid value". as_f64 also takes integers, and as_i32 takes an unsigned
// value that fits.
TEST(TypedGetters, ReadInRangeValuesAndNameTheFault) {
  struct Case {
    std::string got;
    std::string_view expected;
  };
  // 70000 is past 65535, the largest u16, so as_u16 gives an invalid value and not an invalid
  // type.
  const Json u70000(70000u);
  const Case cases[] = {
      {outcome(as_u16(Json(65535u))), "65535"},
      {outcome(as_u16(u70000)), "invalid value: integer `70000`, expected u16"},
      {outcome(as_u16(Json(-1))), "invalid value: integer `-1`, expected u16"},
      {outcome(as_u16(Json(1.5))), "invalid type: floating point `1.5`, expected u16"},
      {outcome(as_u16(Json("80"))), R"(invalid type: string "80", expected u16)"},
      {outcome(as_u8(Json(255))), "255"},
      {outcome(as_u8(Json(256u))), "invalid value: integer `256`, expected u8"},
      {outcome(as_u32(Json(4294967295u))), "4294967295"},
      {outcome(as_u32(Json(4294967296u))), "invalid value: integer `4294967296`, expected u32"},
      {outcome(as_u64(Json(std::numeric_limits<std::uint64_t>::max()))), "18446744073709551615"},
      {outcome(as_u64(Json(1.0))), "invalid type: floating point `1.0`, expected u64"},
      {outcome(as_u64(Json(-1))), "invalid value: integer `-1`, expected u64"},
      {outcome(as_u64(Json(nullptr))), "invalid type: null, expected u64"},
      {outcome(as_i32(Json(-2147483648LL))), "-2147483648"},
      {outcome(as_i32(Json(2147483647u))), "2147483647"},
      {outcome(as_i32(Json(3000000000u))), "invalid value: integer `3000000000`, expected i32"},
      {outcome(as_i32(Json(-3000000000LL))), "invalid value: integer `-3000000000`, expected i32"},
      {outcome(as_f64(Json(3u))), "3"},
      {outcome(as_f64(Json(-3))), "-3"},
      {outcome(as_f64(Json(0.5))), "0.5"},
      {outcome(as_f64(Json("abc"))), R"(invalid type: string "abc", expected f64)"},
      {outcome(as_f64(Json(true))), "invalid type: boolean `true`, expected f64"},
      {outcome(as_string(Json("x"))), "x"},
      {outcome(as_string(Json(nullptr))), "invalid type: null, expected a string"},
      {outcome(as_string(Json::object())), "invalid type: map, expected a string"},
      {outcome(as_bool(Json(true))), "true"},
      {outcome(as_bool(Json::array())), "invalid type: sequence, expected a boolean"},
  };
  // All outcomes are computed before the loop, so the index in each message is what locates a
  // failing case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace corvelin::json
