/*
 * Wraps OpenSSL's SHA-256 digest, HMAC and HKDF behind fixed-size results. Each call fetches its
 * algorithm by name, holds its handles in unique_ptr with KdfFree, and passes SHA256 as the digest
 * parameter. Any OpenSSL failure or unexpected output length becomes an Error, and HMAC and HKDF
 * outputs come back as SecretBytes.
 */
#include "proto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace qmh::proto {

namespace {

// OpenSSL takes non-const pointers in OSSL_PARAM even for inputs it only reads.
void* Mut(std::span<const uint8_t> s) { return const_cast<uint8_t*>(s.data()); }

// Not const because OSSL_PARAM_construct_utf8_string takes a char*. Both the HMAC and the HKDF
// builder below read it.
char kSha256Name[] = "SHA256";

// One deleter type with one overload per handle type, so each unique_ptr frees its handle with the
// matching OpenSSL call.
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

core::Result<core::Bytes> Sha256(std::span<const uint8_t> data) {
  core::Bytes out(32);
  unsigned int n = 0;
  // n is checked as well as the return value, so a short digest cannot pass as 32 bytes.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    return core::Error::New("sha256 failed");
  }
  return out;
}

core::Result<core::SecretBytes> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  // The algorithm is fetched on every call and freed on return; nothing is cached between calls.
  std::unique_ptr<EVP_MAC, KdfFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return core::Error::New("hmac-sha256 unavailable");
  std::unique_ptr<EVP_MAC_CTX, KdfFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return core::Error::New("hmac-sha256 failed");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_end(),
  };
  core::SecretBytes out{std::vector<uint8_t>(32)};
  std::size_t n = 0;
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  // init, update and final run in that order, and the first failure skips the rest.
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != 32) {
    return core::Error::New("hmac-sha256 failed");
  }
  return out;
}

core::Result<core::SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                           std::span<const uint8_t> info, std::size_t outLen) {
  // 255 * 32 = 8160 bytes is the HKDF output ceiling for a 32-byte hash. A length of 0 is refused
  // too.
  if (outLen == 0 || outLen > 255 * 32) return core::Error::New("hkdf-sha256: bad output length");
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return core::Error::New("hkdf-sha256 unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return core::Error::New("hkdf-sha256 failed");
  // Holds the digest, the key, an optional salt, an optional info and the end marker.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mut(ikm), ikm.size());
  // An empty salt or info is left out of the parameter list instead of being passed with length
  // zero.
  if (!salt.empty()) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mut(salt), salt.size());
  if (!info.empty()) *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mut(info), info.size());
  *p = OSSL_PARAM_construct_end();
  core::SecretBytes out{std::vector<uint8_t>(outLen)};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return core::Error::New("hkdf-sha256 failed");
  }
  return out;
}

}  // namespace qmh::proto
