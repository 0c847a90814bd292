#include "common/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace corvelin::log {
namespace {

TEST(CappedText, KeepsShortTextsAndCutsLongOnesAtASequenceStart) {
  const std::string a255(255, 'a');
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(257, 'x'), std::string(256, 'x') + "… (cut, 257 bytes)"},
      {std::string(8 << 20, 'x'), std::string(256, 'x') + "… (cut, 8388608 bytes)"},
      // A two-byte "é" over the bound goes whole to the cut side.
      {a255 + "é" + "zz", a255 + "… (cut, 259 bytes)"},
      // So does a four-byte sequence of which only one byte would fit.
      {a255 + "\xF0\x9F\x98\x80", a255 + "… (cut, 259 bytes)"},
      // A sequence that ends exactly at the bound stays.
      {std::string(254, 'a') + "é" + "z", std::string(254, 'a') + "é" + "… (cut, 257 bytes)"},
      // Bytes that are no UTF-8 at all are cut where the bound falls.
      {std::string(300, '\x80'), std::string(256, '\x80') + "… (cut, 300 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capped_text(c.text), c.expected) << c.text.size();
    EXPECT_EQ(fmt::format("{}", peer_text(c.text)), c.expected) << c.text.size();
  }
  EXPECT_TRUE(utf8::is_valid(capped_text(a255 + "\xF0\x9F\x98\x80")));
}

}  // namespace
}  // namespace corvelin::log
