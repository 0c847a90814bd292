#include "common/crypto.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/text_forms.hpp"

namespace corvelin::crypto {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// "<what> failed: <OpenSSL's reason>"; drains the thread's error queue so
// that a later failure does not report this one's reason.
std::unexpected<CryptoError> failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  return std::unexpected(CryptoError{fmt::format("{} failed: {}", what, reason)});
}

// Fetched once; EVP_MAC objects are immutable and shared between threads.
EVP_MAC* hmac_algorithm() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

}  // namespace

std::string CryptoError::debug() const { return fmt::format("CryptoError({})", text::debug_str(message)); }

std::expected<HmacSha256Tag, CryptoError> hmac_sha256(Bytes key, Bytes data) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return failure("HMAC-SHA256");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return failure("HMAC-SHA256");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key pointer would mean "keep the previous key"; an empty key needs a real one.
  static const std::uint8_t kNoByte = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kNoByte : key.data();
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1) return failure("HMAC-SHA256");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) return failure("HMAC-SHA256");
  HmacSha256Tag tag{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), tag.data(), &len, tag.size()) != 1) return failure("HMAC-SHA256");
  if (len != tag.size()) return std::unexpected(CryptoError{"HMAC-SHA256 failed: unexpected tag length"});
  return tag;
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) return failure("random source");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

}  // namespace corvelin::crypto
