/*
 * Tests the environment helpers: strict unsigned and floating-point parsing, Unicode-aware
 * trimming, and reads of variables through var, switch_on and unsigned_or. ScopedEnv sets one
 * variable for each test and unsets it when the test ends. Malformed, out-of-range and non-UTF-8
 * values are expected to give nullopt or the caller's default, never an error.
 */
#include "common/env.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace corvelin::env {
namespace {
using corvelin::testing::ScopedEnv;

TEST(EnvParseTest, UnsignedSixteenBit) {
  // One leading '+' and leading zeros are allowed; any sign '-' (even "-0"), whitespace,
  // underscores and values past the type's maximum give nullopt.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"080", 80},   {"0", 0},
      {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {"-0", std::nullopt},
      {"1_000", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_unsigned<std::uint16_t>(text), want) << '"' << text << '"';
  }
}

TEST(EnvParseTest, UnsignedSixtyFourBitBoundary) {
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551620"), std::nullopt);
  // Leading zeros do not count toward overflow; only the value does.
  EXPECT_EQ(parse_unsigned<std::uint64_t>("000018446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(EnvParseTest, FloatsFinite) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {".5", 0.5},         {"5.", 5.0},          {"+1e3", 1000.0},    {"-2.5E-1", -0.25},
      {"0", 0.0},          {"1e", std::nullopt}, {"e5", std::nullopt}, {".", std::nullopt},
      {"", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
      {"+-1", std::nullopt}, {"1.2.3", std::nullopt}, {"1e+", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_f64(text), want) << '"' << text << '"';
  }
}

TEST(EnvParseTest, FloatsNonFinite) {
  EXPECT_EQ(parse_f64("inf"), INFINITY);
  EXPECT_EQ(parse_f64("-Infinity"), -INFINITY);
  // An overflowing literal gives infinity rather than being refused.
  EXPECT_EQ(parse_f64("1e400"), INFINITY);
  EXPECT_EQ(parse_f64("-1e400"), -INFINITY);
  auto nan = parse_f64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // A partial spelling of "infinity" is refused.
  EXPECT_EQ(parse_f64("infin"), std::nullopt);
}

TEST(EnvTrimTest, UnicodeWhiteSpaceAtBothEnds) {
  // Only the ends are trimmed, including the no-break and ideographic spaces; inner whitespace
  // stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\r x \t", "x"},
      {"\u00a0x\u00a0", "x"},
      {"\u3000a b\u3000", "a b"},
      {" a \u00a0 b ", "a \u00a0 b"},
      {" \u2003\u00a0\u3000\t", ""},
      {"", ""},
      {"x", "x"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(trim(text), want) << '"' << text << '"';
  }
}

TEST(EnvVarTest, NonUtf8CountsAsUnset) {
  ScopedEnv guard("CORVELIN_ENV_TEST_VAR");
  guard.set("\xff");
  // Invalid UTF-8 reads as if the variable were not set.
  EXPECT_EQ(var("CORVELIN_ENV_TEST_VAR"), std::nullopt);

  guard.set("caf\xc3\xa9");
  EXPECT_EQ(var("CORVELIN_ENV_TEST_VAR"), "caf\xc3\xa9");

  guard.set("");
  // Set but empty is returned as "", not as unset.
  EXPECT_EQ(var("CORVELIN_ENV_TEST_VAR"), "");

  guard.unset();
  EXPECT_EQ(var("CORVELIN_ENV_TEST_VAR"), std::nullopt);
}

TEST(EnvVarTest, SwitchOnOnlyForExactlyOne) {
  ScopedEnv guard("CORVELIN_ENV_TEST_SWITCH");
  // Any text other than exactly "1", even "01" or "true", is off.
  for (const char* off : {"true", "01", " 1", "1 ", "", "yes"}) {
    guard.set(off);
    EXPECT_FALSE(switch_on("CORVELIN_ENV_TEST_SWITCH")) << '"' << off << '"';
  }
  guard.set("1");
  EXPECT_TRUE(switch_on("CORVELIN_ENV_TEST_SWITCH"));
  guard.unset();
  EXPECT_FALSE(switch_on("CORVELIN_ENV_TEST_SWITCH"));
}

TEST(EnvVarTest, UnsignedOrFallsBackSilently) {
  ScopedEnv guard("CORVELIN_ENV_TEST_NUMBER");
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 7}, {"", 7}, {"abc", 7}, {"-1", 7}, {" 5", 7}, {"\xff", 7},
      {"18446744073709551616", 7}, {"0", 0}, {"+12", 12}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    guard.set(text);
    // The nullptr row, printed as "(unset)", and every malformed or overflowing value give the
    // default 7.
    EXPECT_EQ(unsigned_or("CORVELIN_ENV_TEST_NUMBER", std::uint64_t{7}), want) << (text ? text : "(unset)");
  }
  guard.set("65536");
  // 65536 is past the uint16 maximum, so the default 9750 is returned.
  EXPECT_EQ(unsigned_or<std::uint16_t>("CORVELIN_ENV_TEST_NUMBER", 9750), 9750);
  guard.set("65535");
  EXPECT_EQ(unsigned_or<std::uint16_t>("CORVELIN_ENV_TEST_NUMBER", 9750), 65535);
}

}  // namespace
}  // namespace corvelin::env
