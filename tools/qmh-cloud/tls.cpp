/*
 * Builds the server's OpenSSL context from a PEM certificate chain and a PEM private key, refusing
 * protocols older than TLS 1.2. Each failing step returns an error naming the file and OpenSSL's
 * queued reason.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace qmh::clouddev {

namespace {

// The newest OpenSSL reason, the queue emptied.
std::string OpenSSLReason() {
  const unsigned long e = ERR_get_error();
  // Clearing the queue after taking one code keeps leftover entries from appearing in a later
  // error.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

core::Result<std::shared_ptr<ssl_ctx_st>> LoadServerTLS(const std::string& certFile, const std::string& keyFile) {
  // The shared_ptr frees the context with SSL_CTX_free on every early return.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return core::Error::New("TLS: " + OpenSSLReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return core::Error::New(fmt::format("TLS: certificate {}: {}", certFile, OpenSSLReason()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return core::Error::New(fmt::format("TLS: key {}: {}", keyFile, OpenSSLReason()));
  }
  // Checked once both are loaded, so a key that belongs to another certificate is refused at load
  // time.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return core::Error::New(fmt::format("TLS: key {} does not match {}: {}", keyFile, certFile, OpenSSLReason()));
  }
  return ctx;
}

}  // namespace qmh::clouddev
