/*
 * Tests the base64 codec in three ways: fixed encode/decode pairs, round trips of every input
 * length from 0 to 299 bytes, and texts that decode must refuse. decode returns a value or an
 * error whose display() text the refusal cases compare word for word.
 */
#include "common/base64.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvelin::base64 {
namespace {

// Copies the view's chars into bytes with no terminator, so "" gives an empty vector.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode(bytes(plain)), encoded) << plain;
    auto decoded = decode(encoded);
    // ASSERT stops the case before the dereference below when decoding failed.
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, bytes(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 300; ++i) {
    auto text = encode(data);
    // Four symbols for each started group of three bytes: 1 or 3 bytes give (n+2)/3*4 = 4, 4 bytes
    // give 8.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
    // Because 7 is odd, i*7 wrapped to eight bits runs through all 256 byte values over the first
    // 256 passes.
    data.push_back(static_cast<std::uint8_t>(i * 7));
  }
  // 32 bytes: (32+2)/3*4 = 11*4 = 44.
  EXPECT_EQ(encode(std::vector<std::uint8_t>(32, 0xAB)).size(), 44u);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "Invalid padding"},                        // padding left out
      {"Zg=", "Invalid padding"},                       // padding cut short
      {"Zg===", "Invalid padding"},                     // padding too long
      {"Zm9v=", "Invalid padding"},                     // padding after a full quantum
      {"====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY=", "Invalid input length: 5"},          // the count is of symbols, padding apart
      {"Zh==", "Invalid last symbol 104, offset 1."},   // stray bits below the last byte
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},       // no whitespace anywhere
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm-_", "Invalid symbol 45, offset 2."},         // the URL-safe alphabet is another codec
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},     // padding in the middle
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
  };
  // Both the failure and its exact message are checked, so changing the wording or which check
  // fires first fails these cases.
  for (const auto& [text, message] : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().display(), message) << text;
  }
}

}  // namespace
}  // namespace corvelin::base64
