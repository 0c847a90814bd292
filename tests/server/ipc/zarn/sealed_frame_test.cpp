#include "server/ipc/zarn/sealed_frame.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace corvelin::ipc::zarn {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A key block as a negotiation leaves it; the client seals with the
// client-to-server half, as a peer would.
class SealedFrameTest : public ::testing::Test {
 protected:
  SealedFrameTest() {
    for (std::size_t i = 0; i < keys_.bytes.size(); ++i) keys_.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }

  std::vector<std::uint8_t> client_frame(std::string_view plaintext) const {
    const std::vector<std::uint8_t> nonce(12, 0x42);
    auto sealed = crypto::chacha20_poly1305_seal(keys_.client_to_server(), crypto::AeadNonce(nonce.data(), 12),
                                                 bytes(plaintext));
    std::vector<std::uint8_t> out = nonce;
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
  }

  SessionKeys keys_;
};

TEST_F(SealedFrameTest, OpensWhatTheClientSealed) {
  const std::string request = R"({"jsonrpc":"2.0","method":"health.check","id":1})";
  auto opened = open_frame(keys_.client_to_server(), client_frame(request));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), request);

  // Exactly 28 bytes with a valid tag is an empty plaintext.
  auto empty = open_frame(keys_.client_to_server(), client_frame(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SealedFrameTest, SealsWithAFreshNonceTheClientCanOpen) {
  const auto reply = bytes(R"({"jsonrpc":"2.0","result":{},"id":1})");
  auto a = seal_frame(keys_.server_to_client(), reply);
  auto b = seal_frame(keys_.server_to_client(), reply);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), reply.size() + MIN_SEALED_FRAME_LEN);
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 12), std::vector<std::uint8_t>(b->begin(), b->begin() + 12));
  auto plain = crypto::chacha20_poly1305_open(keys_.server_to_client(), crypto::AeadNonce(a->data(), 12),
                                              std::span<const std::uint8_t>(*a).subspan(12));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, reply);
  // Our own frame sent back does not open: the directions have their own keys.
  auto echoed = open_frame(keys_.client_to_server(), *a);
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().display(), "crypto: decrypt: authentication failed");
}

TEST_F(SealedFrameTest, RefusesShortAndDamagedFrames) {
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{27}}) {
    auto short_frame = open_frame(keys_.client_to_server(), std::vector<std::uint8_t>(n, 0));
    ASSERT_FALSE(short_frame.has_value());
    EXPECT_EQ(short_frame.error().kind(), TransportError::Kind::Crypto);
    EXPECT_EQ(short_frame.error().display(), "crypto: frame too short: " + std::to_string(n) + " bytes (min 28)");
  }
  const auto good = client_frame("{\"id\":1}");
  // One flipped bit in the nonce, the ciphertext and the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, good.size() - 17, good.size() - 1}) {
    auto damaged = good;
    damaged[at] ^= 0x10;
    auto opened = open_frame(keys_.client_to_server(), damaged);
    ASSERT_FALSE(opened.has_value()) << at;
    EXPECT_EQ(opened.error().display(), "crypto: decrypt: authentication failed") << at;
  }
}

// A session's sealer and opener, kept for its whole life: every frame
// opens on the other side, each under a nonce of its own (past the first
// batch of nonces drawn), and a frame that fails leaves nothing behind.
TEST_F(SealedFrameTest, KeptSealerAndOpenerServeAWholeSession) {
  FrameSealer sealer(keys_.server_to_client());
  FrameOpener client(keys_.server_to_client());
  std::set<std::vector<std::uint8_t>> nonces;
  std::string out = "kept";
  std::string plain;
  for (int i = 0; i < 40; ++i) {
    const std::string reply = "{\"id\":" + std::to_string(i) + "}";
    out.resize(4);
    ASSERT_TRUE(sealer.seal(bytes(reply), out).has_value());
    ASSERT_EQ(out.size(), 4 + reply.size() + MIN_SEALED_FRAME_LEN);
    EXPECT_EQ(out.substr(0, 4), "kept");  // appended after what was there
    const auto payload = bytes(std::string_view(out).substr(4));
    nonces.emplace(payload.begin(), payload.begin() + 12);
    ASSERT_TRUE(client.open(payload, plain).has_value()) << i;
    EXPECT_EQ(plain, reply);
  }
  EXPECT_EQ(nonces.size(), 40u);

  FrameOpener opener(keys_.client_to_server());
  auto damaged = client_frame("{\"id\":1}");
  damaged.back() ^= 0x01;
  plain = "left over";
  auto refused = opener.open(damaged, plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "crypto: decrypt: authentication failed");
  EXPECT_TRUE(plain.empty());
  ASSERT_TRUE(opener.open(client_frame("{\"id\":2}"), plain).has_value());
  EXPECT_EQ(plain, "{\"id\":2}");
}

}  // namespace
}  // namespace corvelin::ipc::zarn
