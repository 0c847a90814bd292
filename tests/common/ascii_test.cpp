/*
 * Tests the ASCII helpers. Lower-casing and case-blind comparison change only the bytes A to Z and
 * leave multibyte UTF-8 alone. The comma splitter reports every piece, empty ones included, until
 * its callback returns false.
 */
#include "common/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvelin::ascii {
namespace {

TEST(Ascii, LowerCasingTouchesOnlyAsciiCapitals) {
  // The punctuation just outside the capital and small-letter ranges ('@', '[', '`', '{') must
  // come through unchanged.
  EXPECT_EQ(to_lower("EnForCed-_09@[`{"), "enforced-_09@[`{");
  // UTF-8 bytes of "É" and the Kelvin sign stay as they are.
  EXPECT_EQ(to_lower("\xC3\x89\xE2\x84\xAA"), "\xC3\x89\xE2\x84\xAA");
  EXPECT_TRUE(iequals("LocalHost", "localHOST"));
  EXPECT_FALSE(iequals("localhos", "localhost"));
  EXPECT_FALSE(iequals("\xE2\x84\xAA", "k"));
}

TEST(Ascii, CommaPiecesKeepEmptyOnesAndStopWhenAsked) {
  const auto pieces = [](std::string_view text, std::size_t most = 100) {
    std::vector<std::string> out;
    for_each_comma_piece(text, [&](std::string_view piece) {
      out.emplace_back(piece);
      return out.size() < most;
    });
    return out;
  };
  // An empty text still yields one piece, the empty one.
  EXPECT_EQ(pieces(""), std::vector<std::string>{""});
  EXPECT_EQ(pieces("a,"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(pieces(" a ,,b"), (std::vector<std::string>{" a ", "", "b"}));
  // With most = 2 the callback returns false after "b", so "c" is never reported.
  EXPECT_EQ(pieces("a,b,c", 2), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace corvelin::ascii
