/*
 * Creates the client TLS context: TLS 1.2 or newer, and peers verified against OpenSSL's default
 * store, with a failed store load returned as an error.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "cloud/transport.h"

namespace qmh::cloud::detail {

core::Result<std::shared_ptr<ssl_ctx_st>> NewTLSContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::Error::New("TLS: nie można utworzyć kontekstu");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    // Empties OpenSSL's error queue for this thread so the failure leaves no stale entry behind.
    ERR_clear_error();
    return core::Error::New("TLS: nie można wczytać systemowych certyfikatów");
  }
  return ctx;
}

}  // namespace qmh::cloud::detail
