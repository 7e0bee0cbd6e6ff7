// TURN credentials in coturn's REST-secret scheme: the user name is "expiry:device",
// the password Base64(HMAC-SHA1(secret, user name)), so coturn checks them with the
// shared secret alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "core/secret.h"
#include "core/uuid.h"

namespace qmh::clouddev {

inline constexpr std::chrono::seconds kTurnTTL{86400};

struct TurnGrant {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  int64_t ttl = 0;
};

class TurnIssuer {
 public:
  TurnIssuer(std::vector<std::string> urls, std::string_view secret);
  TurnGrant Grant(const core::UUID& device, SysTime now) const;

 private:
  std::vector<std::string> urls_;
  core::SecretBytes secret_;
};

}  // namespace qmh::clouddev
