#include "common/crypto.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvelin::crypto {
namespace {

std::string hex(Bytes b) {
  std::string out;
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

std::vector<std::uint8_t> repeated(std::uint8_t v, std::size_t n) { return std::vector<std::uint8_t>(n, v); }

// RFC 4231, the cases with an untruncated tag; and the empty key and message.
TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  std::vector<std::uint8_t> counting;
  for (std::uint8_t i = 1; i <= 25; ++i) counting.push_back(i);
  const std::string_view big_key_text =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view tag;
  };
  const auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const Case cases[] = {
      {repeated(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeated(0xaa, 131), text(big_key_text), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto tag = hmac_sha256(c.key, c.data);
    ASSERT_TRUE(tag.has_value()) << tag.error().display();
    EXPECT_EQ(hex(*tag), c.tag);
  }
  // A text key is its UTF-8 bytes.
  EXPECT_EQ(hex(*hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))), cases[1].tag);
}

TEST(RandomBytes, GivesFreshBytesOfTheAskedLength) {
  EXPECT_TRUE(random_bytes(0)->empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvelin::crypto
