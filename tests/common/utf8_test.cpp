/*
 * Checks that describe_error returns nothing for well-formed UTF-8 and otherwise names the first
 * bad sequence, and that is_valid agrees with it on every case. A sequence broken by a wrong byte
 * reports the bytes that came before that byte, such as 2 for a lead and one continuation. One cut
 * short by the end of the text is reported as incomplete. Overlong forms, surrogates and values
 * above U+10FFFF are rejected at their first byte as a 1-byte sequence.
 */
#include "common/utf8.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvelin::utf8 {
namespace {

TEST(Utf8DescribeError, NamesTheFirstIllFormedSequenceAndAgreesWithValidation) {
  const struct {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong 3-byte form
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"}, // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"x\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_error(c.text), c.error);
    EXPECT_EQ(is_valid(c.text), !c.error.has_value());
  }
}

}  // namespace
}  // namespace corvelin::utf8
