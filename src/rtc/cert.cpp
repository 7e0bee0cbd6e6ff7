/*
 * Builds the per-connection DTLS certificate and its SDP fingerprint. Generate makes a P-256 key,
 * wraps it in a self-signed certificate, then stores the SHA-256 fingerprint that
 * CertificateFingerprint computes. Each OpenSSL object goes into a shared_ptr with its free
 * function as soon as it exists, so every early return releases whatever was already made.
 */
#include "rtc/cert.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "rtc/ossl_error.h"

namespace qmh::rtc {
namespace {

// How long the certificate claims to be valid; a session never lasts that long, and a
// peer with a skewed clock must not reject it.
constexpr long kValiditySeconds = 30L * 24 * 3600;

// Names match only exactly, in lower case. Any other spelling gives nullptr, which the caller
// turns into an error.
const EVP_MD* DigestFor(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

core::Result<std::string> CertificateFingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestFor(algorithm);
  if (md == nullptr) return core::Error::New(fmt::format("dtls: unsupported fingerprint hash {}", algorithm));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return OpensslError("dtls: certificate digest");
  std::string out;
  // Each byte takes two hex digits plus a colon between bytes, so the 32 bytes of SHA-256 give 95
  // characters.
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

core::Result<Certificate> Certificate::Generate() {
  Certificate c;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return OpensslError("dtls: key generation");
  c.key_.reset(key, EVP_PKEY_free);

  X509* x = X509_new();
  if (x == nullptr) return OpensslError("dtls: certificate");
  c.cert_.reset(x, X509_free);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpensslError("dtls: serial");
  // Clearing the top bit leaves 63 random bits, so the serial stays below 2^63.
  serial[0] &= 0x7f;  // a positive serial number
  uint64_t sn = 0;
  for (unsigned char b : serial) sn = (sn << 8) | b;
  // The version value 2 stands for X.509 v3. notBefore is set a day back for peers whose clocks
  // run behind, and the && chain stops at the first call that fails.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), sn) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds) != nullptr &&
            X509_set_pubkey(x, key) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    // The issuer is the subject's own name and the signature uses the certificate's own key, which
    // makes the certificate self-signed. X509_sign returns the signature size, hence the > 0 test.
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("qmh"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (!ok) return OpensslError("dtls: certificate");
  auto fp = CertificateFingerprint(x, "sha-256");
  if (!fp) return fp.error();
  c.fingerprint_ = *fp;
  return c;
}

}  // namespace qmh::rtc
