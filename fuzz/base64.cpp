// Base64: a text the decoder accepts is the canonical encoding of its bytes,
// so encoding them gives the same text back; any bytes encode to a text that
// decodes to them; every refusal says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  auto decoded = base64::decode(text);
  if (decoded) {
    FUZZ_CHECK(base64::encode(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().message.empty());
  }

  const auto encoded = base64::encode(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  auto back = base64::decode(encoded);
  FUZZ_CHECK(back && std::ranges::equal(*back, bytes));
  return 0;
}
