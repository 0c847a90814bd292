/*
 * Wraps OpenSSL's EVP MAC, KDF, cipher and random interfaces behind functions that return
 * std::expected. Each library failure becomes a CryptoError through failure(), which takes the
 * thread's first queued error and clears the queue. Algorithm objects are fetched once into
 * function-local statics and shared. Contexts are owned by unique_ptrs with small deleters, so
 * every early return frees them. AeadCipher keeps one ChaCha20-Poly1305 context, with key and
 * direction set at construction, and sets only the nonce for each message; the one-shot seal and
 * open functions build such a cipher for a single call.
 */
#include "common/crypto.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "common/text_forms.hpp"

namespace corvelin::crypto {
namespace {

// Deleters for the EVP handles, letting unique_ptr free each context or algorithm on every return
// path below.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OSSL_PARAM wants a mutable pointer even for input it only reads.
OSSL_PARAM octets(const char* name, Bytes b) {
  // The parameter points into `b`'s bytes, so the span must stay alive until the call that reads
  // the parameters.
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(b.data()), b.size());
}

// "<what> failed: <OpenSSL's reason>"; drains the thread's error queue so
// that a later failure does not report this one's reason.
std::unexpected<CryptoError> failure(std::string_view what) {
  // Only the first queued code is reported; the clear drops any others queued behind it.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason = "unknown error";
  // An empty queue leaves the generic reason instead of formatting a zero code.
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  return std::unexpected(CryptoError{fmt::format("{} failed: {}", what, reason)});
}

// Fetched once; EVP_MAC objects are immutable and shared between threads.
EVP_MAC* hmac_algorithm() {
  // A failed fetch leaves null stored for the life of the process; every caller checks for it and
  // reports a failure.
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

// Fetched once, like the HMAC algorithm.
EVP_KDF* hkdf_algorithm() {
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}
EVP_CIPHER* chacha20_poly1305_algorithm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher.get();
}

// EVP lengths are ints; the AEAD itself allows far more than any frame.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// A context set up for `key` and one direction, with the 12-byte nonce
// length; each message then sets only its nonce.
EVP_CIPHER_CTX* aead_context(AeadKey key, bool encrypt) {
  EVP_CIPHER* cipher = chacha20_poly1305_algorithm();
  if (cipher == nullptr) return nullptr;
  // Owned until both inits succeed, so any failure frees it; release() then hands ownership to
  // AeadCipher.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  std::size_t nonce_len = kAeadNonceLen;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_len),
                               OSSL_PARAM_construct_end()};
  // The first init fixes the algorithm, direction and nonce length, and the second loads only the
  // key. No nonce is given here: seal and open supply one per message.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, params) != 1) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) return nullptr;
  return ctx.release();
}

// Associated data goes in as an update without an output buffer.
bool add_aad(EVP_CIPHER_CTX* ctx, Bytes aad) {
  if (aad.empty()) return true;
  int len = 0;
  // Callers have already checked that the size fits an int.
  return EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

std::string CryptoError::debug() const { return fmt::format("CryptoError({})", text::debug_str(message)); }

std::expected<HmacSha256Tag, CryptoError> hmac_sha256(Bytes key, Bytes data) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return failure("HMAC-SHA256");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return failure("HMAC-SHA256");
  // A writable array, as the param constructor takes a non-const pointer; size 0 lets OpenSSL
  // measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key pointer would mean "keep the previous key"; an empty key needs a real one.
  static const std::uint8_t kNoByte = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kNoByte : key.data();
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1) return failure("HMAC-SHA256");
  // Empty data skips the update, so the tag is the MAC of no bytes.
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) return failure("HMAC-SHA256");
  HmacSha256Tag tag{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), tag.data(), &len, tag.size()) != 1) return failure("HMAC-SHA256");
  // A final that reports fewer bytes than the tag holds is refused, not returned with trailing
  // zeros.
  if (len != tag.size()) return std::unexpected(CryptoError{"HMAC-SHA256 failed: unexpected tag length"});
  return tag;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(Bytes salt, Bytes ikm, Bytes info,
                                                                  std::size_t length) {
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return failure("HKDF-SHA256");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return failure("HKDF-SHA256");
  char digest[] = "SHA256";
  // Absent salt and info are what the RFC calls empty; OpenSSL wants them left out.
  OSSL_PARAM params[5];
  // n counts the parameters filled: digest and key always, salt and info only when non-empty, then
  // the end marker, so five slots suffice.
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  // Sized to `length` before deriving; a length HKDF cannot expand to makes the derive fail.
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return failure("HKDF-SHA256");
  return out;
}

// The direction becomes the encrypt flag. A missing context is not thrown but remembered, so each
// later call reports it.
AeadCipher::AeadCipher(AeadKey key, Direction direction)
    : ctx_(aead_context(key, direction == Direction::Seal)), direction_(direction) {
  // Taken now: the thread's error queue may hold someone else's reason by
  // the time a message comes.
  if (ctx_ == nullptr) setup_failure_ = failure("ChaCha20-Poly1305").error().message;
}

// A moved-from cipher holds null, and freeing null does nothing.
AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(ctx_); }

AeadCipher::AeadCipher(AeadCipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      direction_(other.direction_),
      setup_failure_(std::move(other.setup_failure_)) {}

// Frees this cipher's own context before taking the other's, which is left null.
AeadCipher& AeadCipher::operator=(AeadCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = other.direction_;
    setup_failure_ = std::move(other.setup_failure_);
  }
  return *this;
}

std::expected<void, CryptoError> AeadCipher::seal(AeadNonce nonce, Bytes plaintext, std::span<std::uint8_t> out,
                                                  Bytes aad) {
  // Both lengths reach EVP as ints, so anything past INT_MAX is refused before any work.
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return std::unexpected(CryptoError{"ChaCha20-Poly1305 failed: input too long"});
  // Refuses a cipher built to open, and an output that is not exactly text plus tag: 100 bytes of
  // plaintext need a 116-byte out.
  if (direction_ != Direction::Seal || out.size() != plaintext.size() + kAeadTagLen) {
    return std::unexpected(CryptoError{"ChaCha20-Poly1305 failed: wrong use of the cipher"});
  }
  // The reason captured at construction, not whatever the error queue holds now.
  if (ctx_ == nullptr) return std::unexpected(CryptoError{setup_failure_});
  // Only the nonce is set; key and direction stay from construction, and each call starts a fresh
  // message.
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1) return failure("ChaCha20-Poly1305");
  int len = 0;
  if (!add_aad(ctx_, aad)) return failure("ChaCha20-Poly1305");
  // Empty plaintext skips the update, leaving len 0, so the final writes at the start of out.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx_, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return failure("ChaCha20-Poly1305");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx_, out.data() + len, &tail) != 1) return failure("ChaCha20-Poly1305");
  // The tag is placed right after the ciphertext, at plaintext.size().
  std::uint8_t* tag = out.data() + plaintext.size();
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag) != 1) {
    return failure("ChaCha20-Poly1305");
  }
  return {};
}

std::expected<void, CryptoError> AeadCipher::open(AeadNonce nonce, Bytes sealed, std::span<std::uint8_t> out,
                                                  Bytes aad) {
  // Checked first, so the subtraction below cannot wrap; a too-short input reads as a failed
  // authentication.
  if (sealed.size() < kAeadTagLen) return std::unexpected(CryptoError{std::string(kAeadOpenFailed)});
  if (!fits_int(sealed.size()) || !fits_int(aad.size())) return std::unexpected(CryptoError{"ChaCha20-Poly1305 failed: input too long"});
  // A 116-byte sealed input gives 100 bytes of plaintext; a 16-byte one gives none.
  const std::size_t text_len = sealed.size() - kAeadTagLen;
  if (direction_ != Direction::Open || out.size() != text_len) {
    return std::unexpected(CryptoError{"ChaCha20-Poly1305 failed: wrong use of the cipher"});
  }
  if (ctx_ == nullptr) return std::unexpected(CryptoError{setup_failure_});
  if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1) return failure("ChaCha20-Poly1305");
  int len = 0;
  if (!add_aad(ctx_, aad)) return failure("ChaCha20-Poly1305");
  // Deciphered bytes reach out before the tag is checked, which is why every later failure wipes
  // out.
  if (text_len > 0 && EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(text_len)) != 1) {
    wipe(out);
    return failure("ChaCha20-Poly1305");
  }
  // The last kAeadTagLen bytes of sealed; the ctrl takes a non-const pointer.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + text_len);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), tag) != 1) {
    wipe(out);
    return failure("ChaCha20-Poly1305");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx_, out.data() + len, &tail) != 1) {
    // A forged or damaged frame: wipe what was deciphered and queue no
    // stale reason for the next caller.
    wipe(out);
    ERR_clear_error();
    return std::unexpected(CryptoError{std::string(kAeadOpenFailed)});
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(AeadKey key, AeadNonce nonce,
                                                                             Bytes plaintext, Bytes aad) {
  // Only the plaintext length is checked here; seal also checks the aad. A context that could not
  // be set up is reported through seal's result.
  if (!fits_int(plaintext.size())) return std::unexpected(CryptoError{"ChaCha20-Poly1305 failed: input too long"});
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagLen);
  AeadCipher cipher(key, AeadCipher::Direction::Seal);
  if (auto sealed = cipher.seal(nonce, plaintext, out, aad); !sealed) return std::unexpected(std::move(sealed.error()));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_open(AeadKey key, AeadNonce nonce,
                                                                             Bytes sealed, Bytes aad) {
  // Checked before sizing out, since the subtraction would otherwise wrap.
  if (sealed.size() < kAeadTagLen) return std::unexpected(CryptoError{std::string(kAeadOpenFailed)});
  std::vector<std::uint8_t> out(sealed.size() - kAeadTagLen);
  AeadCipher cipher(key, AeadCipher::Direction::Open);
  if (auto opened = cipher.open(nonce, sealed, out, aad); !opened) return std::unexpected(std::move(opened.error()));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a large request is drawn in pieces of at most INT_MAX
    // bytes; n of 0 returns an empty vector with no call.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) return failure("random source");
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  // An empty span is skipped, so the cleanse is never called with a possibly null pointer.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace corvelin::crypto
