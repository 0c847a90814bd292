/*
 * Pins the exact text each formatter produces, case by case, with the expected text as the failure
 * message. debug_f64 writes the shortest digits that read back, always with a fraction, and uses
 * an exponent from 1e16 up and below 1e-4. display_f64 writes the same digits but never an
 * exponent or a bare ".0". fixed_f64 rounds the stored binary value to a set precision, with ties
 * to even. debug_str and escape_controls quote or escape text.
 */
#include "common/text_forms.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvelin::text {
namespace {

using namespace std::string_view_literals;

struct FloatCase {
  double value;
  std::string_view text;
};

// 1e15 and 9999999999999998.0 still print in full, while 1e16 switches to an exponent. On the
// small side 0.0001 prints in full and 0.00001 becomes 1e-5.
TEST(DebugF64, ShortestDigitsWithAFractionAndExponentsAtTheEnds) {
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-1.5, "-1.5"},
      {0.95, "0.95"},
      {75.5, "75.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1e300, "-1e300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_f64(c.value), c.text) << c.text;
}

// Zero prints as "0" and keeps its sign as "-0", and 1e-7 is written out with all its leading
// zeros.
TEST(DisplayF64, ShortestDigitsNeverAnExponent) {
  const FloatCase cases[] = {
      {1.0, "1"},
      {0.85, "0.85"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e16, "10000000000000000"},
      {1.5e20, "150000000000000000000"},
      {1e-7, "0.0000001"},
      {1.25e-5, "0.0000125"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_f64(c.value), c.text) << c.text;
}

TEST(FixedF64, RoundsTheExactBinaryValueWithTiesToEven) {
  struct Case {
    double value;
    int precision;
    std::string_view text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},   // exact tie, down to even
      {0.375, 2, "0.38"},   // exact tie, up to even
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.005, 2, "1.00"},   // the double is just below the tie
      {-0.125, 2, "-0.12"},
      {2.0 / 3.0, 3, "0.667"},
      {1.0, 3, "1.000"},
      {1e16, 1, "10000000000000000.0"},
      {NAN, 2, "NaN"},
      {-INFINITY, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_f64(c.value, c.precision), c.text) << c.text;
}

TEST(DebugStr, QuotesAndEscapesLikeARecordField) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0"sv, R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},         // combining acute accent
      {"\xC2\xA0", R"("\u{a0}")"},            // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},      // zero-width space
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"/'", R"("/'")"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.input), c.text) << c.text;

  // debug_opt_str writes None for an empty optional and otherwise wraps debug_str's quoted form in
  // Some(...).
  EXPECT_EQ(debug_opt_str(std::nullopt), "None");
  EXPECT_EQ(debug_opt_str(std::string("x\"y")), R"(Some("x\"y"))");
}

TEST(EscapeControls, EscapesOnlyWhatCouldForgeALineOrSteerATerminal) {
  struct Case {
    std::string_view input;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain \"quoted\" \\ text", "plain \"quoted\" \\ text"},
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"\x1b[31mred", R"(\u{1b}[31mred)"},
      {"\0"sv, R"(\u{0})"},
      {"\x7f", R"(\u{7f})"},
      {"a\tb", "a\tb"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u{2028})"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.input), c.text) << c.text;
}

}  // namespace
}  // namespace corvelin::text
