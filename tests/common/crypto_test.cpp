/*
 * Tests HMAC-SHA256, HKDF-SHA256, ChaCha20-Poly1305 and random_bytes against fixed vectors and
 * damaged inputs. Small helpers build byte vectors and print them as lowercase hex, so results
 * compare as strings. AeadVector holds one key, nonce, associated data, plaintext and sealed text,
 * which the one-shot functions and the reusable AeadCipher must both reproduce. The failure tests
 * require every bad open to give the single kAeadOpenFailed message, to give no plaintext, and,
 * for AeadCipher, to leave the output buffer zeroed.
 */
#include "common/crypto.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvelin::crypto {
namespace {

// Two lowercase hex digits per byte, so a 32-byte tag prints as 64 chars.
std::string hex(Bytes b) {
  std::string out;
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  // Reads whole pairs only; i + 1 < size drops a trailing odd digit.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> counting_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out;
  // The sum is cast to eight bits, so counting past 0xff wraps to 0x00.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

std::vector<std::uint8_t> repeated(std::uint8_t v, std::size_t n) { return std::vector<std::uint8_t>(n, v); }

// RFC 4231, the cases with an untruncated tag; and the empty key and message.
TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  std::vector<std::uint8_t> counting;
  // A 25-byte key holding the values 1 to 25.
  for (std::uint8_t i = 1; i <= 25; ++i) counting.push_back(i);
  const std::string_view big_key_text =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view tag;
  };
  // Bytes of the text with no terminator.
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
  // Each case must succeed and match its expected tag; the last case covers an empty key and empty
  // data.
  for (const auto& c : cases) {
    auto tag = hmac_sha256(c.key, c.data);
    ASSERT_TRUE(tag.has_value()) << tag.error().display();
    EXPECT_EQ(hex(*tag), c.tag);
  }
  // A text key is its UTF-8 bytes.
  EXPECT_EQ(hex(*hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))), cases[1].tag);
}

// RFC 5869, test cases 1 (salt and info) and 3 (neither).
TEST(HkdfSha256, MatchesTheRfc5869Vectors) {
  const auto ikm = repeated(0x0b, 22);
  // 42 bytes of output give 84 hex digits.
  auto with_both = hkdf_sha256(counting_from(0x00, 13), ikm, counting_from(0xf0, 10), 42);
  ASSERT_TRUE(with_both.has_value()) << with_both.error().display();
  EXPECT_EQ(hex(*with_both), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto with_neither = hkdf_sha256({}, ikm, {}, 42);
  ASSERT_TRUE(with_neither.has_value()) << with_neither.error().display();
  EXPECT_EQ(hex(*with_neither),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // The output is a prefix of the longer output: the length asked changes no byte.
  EXPECT_EQ(hex(*hkdf_sha256({}, ikm, {}, 32)), hex(*with_neither).substr(0, 64));
}

// RFC 8439 section 2.8.2.
struct AeadVector {
  // Key bytes 0x80 to 0x9f.
  std::vector<std::uint8_t> key = counting_from(0x80, 32);
  std::vector<std::uint8_t> nonce = unhex("070000004041424344454647");
  std::vector<std::uint8_t> aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // Ciphertext followed by the tag; it is plaintext.size() + kAeadTagLen bytes long, as the
  // buffers below show.
  std::string_view sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  // Reads kAeadKeyLen bytes from key.data(), so key must hold at least that many.
  AeadKey k() const { return AeadKey(key.data(), kAeadKeyLen); }
  AeadNonce n() const { return AeadNonce(nonce.data(), kAeadNonceLen); }
};

TEST(ChaCha20Poly1305, MatchesTheRfc8439Vector) {
  const AeadVector v;
  auto sealed = chacha20_poly1305_seal(v.k(), v.n(), bytes_of(v.plaintext), v.aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(hex(*sealed), v.sealed);
  auto opened = chacha20_poly1305_open(v.k(), v.n(), unhex(v.sealed), v.aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), v.plaintext);
}

TEST(ChaCha20Poly1305, RefusesEveryDamageAndYieldsNoPlaintext) {
  const AeadVector v;
  const auto good = unhex(v.sealed);
  // Counts as refused only when the open fails with exactly kAeadOpenFailed, so every kind of
  // damage gives the same text.
  const auto refused = [&](const std::vector<std::uint8_t>& sealed, Bytes aad) {
    auto opened = chacha20_poly1305_open(v.k(), v.n(), sealed, aad);
    return !opened.has_value() && opened.error().display() == kAeadOpenFailed;
  };
  // Flips one bit at the first byte, the middle, the start of the trailing 16 bytes and the last
  // byte.
  for (std::size_t at : {std::size_t{0}, good.size() / 2, good.size() - 16, good.size() - 1}) {
    auto flipped = good;
    flipped[at] ^= 0x01;
    EXPECT_TRUE(refused(flipped, v.aad)) << "bit flipped at " << at;
  }
  EXPECT_TRUE(refused(good, {}));  // the associated data is authenticated too
  // Losing one byte at the end is refused as well.
  EXPECT_TRUE(refused(std::vector<std::uint8_t>(good.begin(), good.end() - 1), v.aad));
  EXPECT_TRUE(refused(std::vector<std::uint8_t>(15, 0), v.aad));  // shorter than a tag
  auto other_key = v.key;
  other_key[31] ^= 0x80;
  auto wrong_key = chacha20_poly1305_open(AeadKey(other_key.data(), kAeadKeyLen), v.n(), good, v.aad);
  // Only the failure is checked here, not the message.
  EXPECT_FALSE(wrong_key.has_value());
}

TEST(ChaCha20Poly1305, SealsTheEmptyPlaintextAsATagAlone) {
  const AeadVector v;
  // With no associated data given, the output is the tag alone.
  auto sealed = chacha20_poly1305_seal(v.k(), v.n(), {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kAeadTagLen);
  auto opened = chacha20_poly1305_open(v.k(), v.n(), *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// A cipher kept for many messages must give each one exactly what a fresh
// context gives it: no state may leak from one message (or one refused
// forgery) into the next.
TEST(AeadCipher, KeptForManyMessagesMatchesAFreshContextEachTime) {
  const AeadVector v;
  // One context per direction; each is then used three times over.
  AeadCipher sealer(v.k(), AeadCipher::Direction::Seal);
  AeadCipher opener(v.k(), AeadCipher::Direction::Open);
  const auto good = unhex(v.sealed);
  for (int round = 0; round < 3; ++round) {
    // The buffer must be exactly plaintext plus tag; a buffer of another size is refused.
    std::vector<std::uint8_t> out(v.plaintext.size() + kAeadTagLen);
    ASSERT_TRUE(sealer.seal(v.n(), bytes_of(v.plaintext), out, v.aad).has_value());
    EXPECT_EQ(hex(out), v.sealed) << "round " << round;

    // Another nonce and no associated data in between.
    auto nonce = v.nonce;
    // A different nonce each round, so state carried over from the previous nonce would show as a
    // mismatch.
    nonce[0] = static_cast<std::uint8_t>(round + 1);
    // "hello" is 5 bytes, plus the tag.
    std::vector<std::uint8_t> other(5 + kAeadTagLen);
    ASSERT_TRUE(sealer.seal(AeadNonce(nonce.data(), kAeadNonceLen), bytes_of("hello"), other).has_value());
    // Compared with the one-shot function, which builds a fresh context.
    EXPECT_EQ(other, *chacha20_poly1305_seal(v.k(), AeadNonce(nonce.data(), kAeadNonceLen), bytes_of("hello")));

    // A forgery is refused and leaves its buffer zeroed; the next genuine
    // message still opens.
    auto forged = good;
    forged[3] ^= 0x04;
    // Filled with 0xAA so the zeroing after a refused open can be seen.
    std::vector<std::uint8_t> plain(good.size() - kAeadTagLen, 0xAA);
    auto refused = opener.open(v.n(), forged, plain, v.aad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), kAeadOpenFailed);
    EXPECT_EQ(plain, std::vector<std::uint8_t>(plain.size(), 0));
    ASSERT_TRUE(opener.open(v.n(), good, plain, v.aad).has_value());
    EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plaintext);
  }
  // The wrong direction or a buffer of the wrong size is refused, not overrun.
  std::vector<std::uint8_t> small(4);
  // A Seal-free opener refuses to seal, whatever the buffer.
  EXPECT_FALSE(opener.seal(v.n(), bytes_of("hello"), small).has_value());
  // Right direction but 4 bytes, less than 5 plus a tag, so refused.
  EXPECT_FALSE(sealer.seal(v.n(), bytes_of("hello"), small).has_value());
  // A genuine message with too small a plaintext buffer is refused, not written past.
  EXPECT_FALSE(opener.open(v.n(), good, small, v.aad).has_value());
}

TEST(RandomBytes, GivesFreshBytesOfTheAskedLength) {
  EXPECT_TRUE(random_bytes(0)->empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws collide with chance 2^-256, so equality means a broken source.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvelin::crypto
