/*
 * Issues TURN credentials. Grant puts an expiry kTurnTTL after now, together with the device id,
 * in the user name, then signs the name with HMAC-SHA1 under the stored secret.
 */
#include "turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/base64.h"

namespace qmh::clouddev {

TurnIssuer::TurnIssuer(std::vector<std::string> urls, std::string_view secret)
    : urls_(std::move(urls)), secret_(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()) {}

TurnGrant TurnIssuer::Grant(const core::UUID& device, SysTime now) const {
  // Seconds since the epoch plus one day, truncated. With now at 1,700,000,000 s, the expiry is
  // 1,700,086,400.
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + kTurnTTL).count();
  TurnGrant g;
  g.urls = urls_;
  g.username = fmt::format("{}:{}", expiry, device.String());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(g.username.data()), g.username.size(), md, &n) == nullptr) {
    std::abort();  // OpenSSL without HMAC-SHA1 cannot serve TURN at all
  }
  // The credential is the 20-byte SHA-1 digest in standard, padded Base64.
  g.credential = core::StdB64Encode(md, n);
  g.ttl = kTurnTTL.count();
  return g;
}

}  // namespace qmh::clouddev
