// Logging the phone in: the account password checked at the service, and the phone's
// device identity made (or kept from an earlier login) and registered.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "state.h"

namespace qmh::phone {

inline constexpr const char* kDefaultName = "qmh-phone";

struct LoginRequest {
  std::string server;
  std::string email;
  std::string password;
  // The phone's name at the service; empty: kDefaultName for a new device, the
  // registered name for a kept one.
  std::string name;
};

struct LoginResult {
  State state;
  bool reused = false;  // the earlier device identity still answered
};

// POST /v1/account/login, then either the device of `previous` (same server and e-mail,
// and it still gets a device token; renamed when a name is asked for) or fresh Ed25519
// and X25519 keys registered as a new phone. A new device starts without pairings. The
// session token is dropped.
core::Result<LoginResult> Login(const core::Context& ctx, const LoginRequest& req, const State* previous);

// Fresh device keys (libsodium).
struct DeviceKeys {
  core::SecretBytes signPriv;  // 64 bytes
  core::SecretBytes dhPriv;    // 32 bytes
};
DeviceKeys NewDeviceKeys();

}  // namespace qmh::phone
