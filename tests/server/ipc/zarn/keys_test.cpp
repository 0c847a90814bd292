#include "server/ipc/zarn/keys.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace corvelin::ipc::zarn {
namespace {

template <class Range>
std::string hex(const Range& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> counting_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

// Expected bytes computed apart from this code, with the OpenSSL command line:
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<seed>
//     -kdfopt hexsalt:<"zarn-v1"> -kdfopt hexinfo:<"handshake"> HKDF
// and, for the session keys, hexkey:<handshake key>, hexsalt:<client nonce ||
// server nonce>, hexinfo:<"zarn-session-s2c-v1" or "zarn-session-c2s-v1">.
constexpr std::string_view kSeed = "corvelin-test-family-seed-0001";
constexpr std::string_view kHandshakeKey = "88cc67692de00f1938cbb271435e2f224e43639dff7828cd3866756f39ec419f";

TEST(ZarnKeys, HandshakeKeyMatchesTheReferenceDerivation) {
  auto key = handshake_key_from_seed(kSeed);
  ASSERT_TRUE(key.has_value()) << key.error().display();
  EXPECT_EQ(hex(*key), kHandshakeKey);
}

TEST(ZarnKeys, SessionKeyBlockIsServerToClientThenClientToServer) {
  auto hk = handshake_key_from_seed(kSeed);
  ASSERT_TRUE(hk.has_value());
  const auto server_nonce = counting_from(0xa0, 32);
  struct Case {
    std::vector<std::uint8_t> client_nonce;
    std::string_view s2c;
    std::string_view c2s;
  };
  const Case cases[] = {
      {counting_from(0x01, 16), "32faab64039cd1f30af5e871b4b82330e64b29c95a0f380ed1b429af0b5e339e",
       "768edb9efe651cd7d4fbed7a6b2382653ba399d3c81bee8ffd3cd330e7fdab92"},
      // No client nonce: the salt is the server nonce alone.
      {{}, "aa5ad50b68bf87c3127df5958fb1a5dbd2cca533705a3eaf977c5f0048f018a1",
       "d1e5a54320a9c6aa9fae2a59ba9998928a78c43bff3a6fdd29cd96e0fe16b470"},
  };
  for (const auto& c : cases) {
    auto keys = derive_session_keys(*hk, c.client_nonce, server_nonce);
    ASSERT_TRUE(keys.has_value()) << keys.error().display();
    EXPECT_EQ(hex(keys->server_to_client()), c.s2c);
    EXPECT_EQ(hex(keys->client_to_server()), c.c2s);
    EXPECT_EQ(hex(keys->bytes), std::string(c.s2c) + std::string(c.c2s));
  }
}

TEST(ZarnKeys, DerivesFromFamilySeedAsSetWithASixteenByteMinimum) {
  corvelin::testing::ScopedEnv seed("FAMILY_SEED");
  struct Case {
    const char* value;  // null: unset
    bool key;
    bool warned;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {"", false, true},                     // set but empty is too short, and said so
      {"0123456789abcde", false, true},      // 15 bytes
      {"0123456789abcdef", true, false},     // 16 bytes is enough
      {"  0123456789abcd", true, false},     // blanks count and are kept
      {"\xff\xfe-not-utf8-but-long-enough", false, false},
  };
  for (const auto& c : cases) {
    corvelin::testing::LogCapture logs("corvelin=debug");
    seed.set(c.value);
    auto key = derive_handshake_key(env::var("FAMILY_SEED"));
    const std::string label = c.value ? c.value : "<unset>";
    EXPECT_EQ(key.has_value(), c.key) << label;
    const auto warnings = logs.messages("WARN", "corvelin::ipc::transport::zarn");
    if (c.warned) {
      EXPECT_EQ(warnings, std::vector<std::string>{"FAMILY_SEED too short for ZARN key derivation (minimum 16 bytes)"})
          << label;
    } else {
      EXPECT_TRUE(warnings.empty()) << label;
    }
    if (key && c.value) {
      EXPECT_EQ(*key, *handshake_key_from_seed(c.value)) << label;
    }
  }
  // Blanks are not trimmed: they change the key.
  EXPECT_NE(*handshake_key_from_seed("  0123456789abcd"), *handshake_key_from_seed("0123456789abcd"));
}

}  // namespace
}  // namespace corvelin::ipc::zarn
