// Sealed frames under one fixed key: a payload opens only when sealing its
// plaintext again with the payload's own nonce gives the payload back;
// everything else is refused with one of the two texts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "fuzz_check.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelin;
  using namespace corvelin::ipc::zarn;
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xc0 + i);
    return k;
  }();
  const std::span<const std::uint8_t> payload(data, size);

  auto opened = open_frame(key, payload);
  if (!opened) {
    const std::string text = opened.error().display();
    FUZZ_CHECK(size < MIN_SEALED_FRAME_LEN ? text == "crypto: frame too short: " + std::to_string(size) + " bytes (min 28)"
                                           : text == "crypto: decrypt: authentication failed");
    return 0;
  }
  FUZZ_CHECK(opened->size() + MIN_SEALED_FRAME_LEN == size);
  auto again = crypto::chacha20_poly1305_seal(key, crypto::AeadNonce(data, crypto::kAeadNonceLen), *opened);
  FUZZ_CHECK(again && std::equal(again->begin(), again->end(), data + crypto::kAeadNonceLen));
  return 0;
}
