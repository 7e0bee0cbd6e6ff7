// The DTLS identity of one peer connection: a fresh self-signed ECDSA P-256 certificate.
// Peers authenticate it only through its fingerprint in the signalled session
// description, so nothing about it has to be stable or meaningful.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;

namespace qmh::rtc {

class Certificate {
 public:
  static core::Result<Certificate> Generate();

  EVP_PKEY* key() const { return key_.get(); }
  X509* cert() const { return cert_.get(); }
  // The SHA-256 fingerprint as written in SDP: upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string fingerprint_;
};

// The fingerprint of `cert` under an SDP hash name ("sha-1", "sha-256", …); an error for
// names that are not supported.
core::Result<std::string> CertificateFingerprint(X509* cert, std::string_view algorithm);

}  // namespace qmh::rtc
