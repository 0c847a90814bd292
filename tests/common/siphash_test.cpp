#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace corvelin {
namespace {

// The reference: the cryptographic library's SipHash with one compression
// and three finalisation rounds and an 8-byte result, read little-endian.
std::optional<std::uint64_t> reference_siphash13(const SipHashKey& key, const std::vector<std::uint8_t>& message) {
  struct Free {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC, Free> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr));
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, Free> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  const std::array<OSSL_PARAM, 4> params{
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params.data()) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  return value;
}

TEST(SipHash13Test, AgreesWithTheReferenceOverKeysAndLengths) {
  SipHashKey counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  SipHashKey ones{};
  ones.fill(0xff);
  SipHashKey halves{};  // distinguishes the two key words
  halves[7] = 0x80;
  halves[8] = 0x01;
  // Every length up to three words and a little more, so each count of tail
  // bytes (0 to 7) meets one, two and three whole words; then long messages,
  // where only the length's low byte enters the last word.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 33; ++n) lengths.push_back(n);
  for (std::size_t n : {63u, 64u, 255u, 256u, 257u, 1000u}) lengths.push_back(n);
  for (const SipHashKey& key : {SipHashKey{}, counting, ones, halves}) {
    for (const std::size_t n : lengths) {
      std::vector<std::uint8_t> message(n);
      for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 37 + key[0] + 11);
      SCOPED_TRACE(::testing::Message() << "key[0] " << int{key[0]} << ", length " << n);
      const auto expected = reference_siphash13(key, message);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(siphash13(key, message), *expected);
    }
  }
}

}  // namespace
}  // namespace corvelin
