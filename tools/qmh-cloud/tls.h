// The server's TLS configuration from PEM files.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

struct ssl_ctx_st;

namespace qmh::clouddev {

// TLS 1.2 or newer with the certificate chain and its private key; the key must match
// the certificate.
core::Result<std::shared_ptr<ssl_ctx_st>> LoadServerTLS(const std::string& certFile, const std::string& keyFile);

}  // namespace qmh::clouddev
