// The device token: this computer's proof of its signing key at the cloud service,
// cached until shortly before it expires.
#include "agent/agent.h"

namespace qmh::agent {

using core::Context;
using core::Result;

namespace {
// A cached token is used while more than this is left of it.
constexpr auto kTokenMargin = std::chrono::seconds(300);
}  // namespace

Result<std::string> Agent::deviceToken(const Context& ctx) {
  core::UUID device;
  core::SecretBytes sign;
  std::string token;
  core::Time expires;
  {
    std::lock_guard lk(mu_);
    device = st_.device_id;
    sign = sign_;
    token = token_;
    expires = tokenExp_;
  }
  if (device.IsNil() || sign.empty()) return kNotReady;
  if (!token.empty() && expires.Sub(core::Time::Now()) > kTokenMargin) return token;
  auto fresh = api_.DeviceToken(ctx, std::span<const uint8_t>(sign.data(), sign.size()), device);
  if (!fresh.ok()) return fresh.error();
  {
    std::lock_guard lk(mu_);
    token_ = fresh->token;
    tokenExp_ = fresh->expiresAt;
  }
  return fresh->token;
}

void Agent::dropToken() {
  std::lock_guard lk(mu_);
  token_.clear();
}

}  // namespace qmh::agent
