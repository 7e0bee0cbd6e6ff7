/*
 * Signs the phone in to the cloud service, then either reuses its saved device or registers a new
 * one. Login first authenticates with email and password. If the previous state is for the same
 * server and email and still has its keys, it asks for a device token with the saved signing key.
 * On success it keeps the device and renames it when a different name is given. A service refusal
 * of the token falls through to fresh keys and registration, while any other failure is returned.
 */
#include "login.h"

#include <sodium.h>

#include <algorithm>

#include "cloud/phone.h"
#include "cloud/url.h"
#include "core/log.h"

namespace qmh::phone {

namespace {

// The service compares addresses without regard to ASCII letter case; so do we.
bool SameEmail(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Reuse needs a non-nil device id, both public keys, and the same trimmed server and email.
bool CanReuse(const State& prev, const std::string& server, const std::string& email) {
  return !prev.deviceID.IsNil() && !prev.SignPub().empty() && !prev.DHPub().empty() &&
         cloud::TrimBase(prev.server) == server && SameEmail(prev.email, email);
}

}  // namespace

DeviceKeys NewDeviceKeys() {
  if (sodium_init() < 0) std::abort();  // no keys can be made without it
  DeviceKeys k{core::SecretBytes(core::Bytes(crypto_sign_SECRETKEYBYTES)),
               core::SecretBytes(core::Bytes(crypto_box_SECRETKEYBYTES))};
  core::Bytes signPub(crypto_sign_PUBLICKEYBYTES), dhPub(crypto_box_PUBLICKEYBYTES);
  crypto_sign_keypair(signPub.data(), k.signPriv.data());
  crypto_box_keypair(dhPub.data(), k.dhPriv.data());
  return k;
}

core::Result<LoginResult> Login(const core::Context& ctx, const LoginRequest& req, const State* previous) {
  // The server is trimmed once so it compares equal to the trimmed saved one.
  const std::string server = cloud::TrimBase(req.server);
  const auto client = cloud::PhoneClient::New(server);
  auto session = client.client().Login(ctx, req.email, req.password);
  if (!session.ok()) return session.error();

  if (previous != nullptr && CanReuse(*previous, server, req.email)) {
    auto token = client.DeviceToken(ctx, previous->signPriv.bytes(), previous->deviceID);
    if (token.ok()) {
      // true marks the device as reused.
      LoginResult out{*previous, true};
      out.state.server = server;
      out.state.email = req.email;
      if (!req.name.empty() && req.name != previous->name) {
        if (auto err = client.client().RenameDevice(ctx, token->token, req.name, previous->deviceID)) return err;
        out.state.name = req.name;
      }
      return out;
    }
    // Only the service's refusal means the device is gone; a lost connection does not.
    if (cloud::AsAPIError(token.error()) == nullptr) return token.error();
    core::Logf("telefon: zapisane urządzenie {} odrzucone przez usługę ({}), rejestruję nowe",
               previous->deviceID.String(), token.error());
  }

  DeviceKeys keys = NewDeviceKeys();
  State s;
  s.server = server;
  s.email = req.email;
  // A new device takes the requested name, or kDefaultName when none is given.
  s.name = req.name.empty() ? kDefaultName : req.name;
  s.signPriv = std::move(keys.signPriv);
  s.dhPriv = std::move(keys.dhPriv);
  auto id = client.Register(ctx, *session, s.name, s.signPriv.bytes(), s.DHPub());
  if (!id.ok()) return id.error();
  s.deviceID = *id;
  return LoginResult{std::move(s), false};
}

}  // namespace qmh::phone
