// This computer as a device of the account: its keys, its registration and name at the
// cloud service, and the computer-password secret that pairing checks phones against.
#include <sodium.h>

#include <cstdlib>

#include "agent/agent.h"
#include "agent/devicekeys.h"
#include "agent/rules.h"
#include "proto/cpace.h"
#include "proto/secrets.h"

namespace qmh::agent {

using core::Context;
using core::Error;

namespace {

// Length of the Ed25519 seed, the first part of libsodium's 64-byte secret key; keysAtRest keeps
// only this part because the rest follows from it.
constexpr std::size_t kSeedSize = crypto_sign_SEEDBYTES;

// Borrows the secret bytes as a span, without an owning copy, for APIs that take a span.
std::span<const uint8_t> view(const core::SecretBytes& s) { return {s.data(), s.size()}; }

}  // namespace

// Makes the signing pair with crypto_sign_keypair and throws away its public half, since the
// 64-byte secret key carries it in its last 32 bytes. Takes a random X25519 scalar and derives its
// public key. It aborts instead of returning when libsodium is not ready or the base-point
// multiply fails.
DeviceKeys newDeviceKeys() {
  if (!proto::cpace::SodiumReady()) std::abort();  // no safe way on without randomness
  DeviceKeys k;
  k.sign = core::SecretBytes(std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES));
  uint8_t signPub[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(signPub, k.sign.data());
  k.dh = core::SecretBytes(std::vector<uint8_t>(crypto_scalarmult_SCALARBYTES));
  core::RandomBytes(k.dh.data(), k.dh.size());
  k.dhPub.resize(crypto_scalarmult_BYTES);
  if (crypto_scalarmult_base(k.dhPub.data(), k.dh.data()) != 0) std::abort();
  return k;
}

// Example: 32 seed bytes from sign followed by 32 bytes of dh gives the 64 bytes that are sealed
// into keys_enc.
core::SecretBytes keysAtRest(const DeviceKeys& k) {
  std::vector<uint8_t> out(k.sign.data(), k.sign.data() + kSeedSize);
  out.insert(out.end(), k.dh.data(), k.dh.data() + k.dh.size());
  return core::SecretBytes(std::move(out));
}

// Checks the name, then the password, before touching the network. The session and device id are
// copied under the lock, and the lock is released before any cloud call. A device not yet
// registered needs a session; it gets fresh keys, is registered, and has its keys sealed. A
// registered device is renamed instead. Either way, the password secret is then derived from the
// password and the device id.
Error Agent::SetupComputer(const Context& ctx, std::string_view name, std::string_view password) {
  auto pcName = computerName(name);
  if (!pcName.ok()) return pcName.error();
  if (password.empty()) return kNotLoggedIn;
  std::string session;
  core::UUID device;
  {
    std::lock_guard lk(mu_);
    session = session_;
    device = st_.device_id;
  }

  if (device.IsNil()) {
    if (session.empty()) return kNotLoggedIn;
    DeviceKeys keys = newDeviceKeys();
    auto id = api_.RegisterPC(ctx, session, *pcName, view(keys.sign), keys.dhPub);
    if (!id.ok()) return id.error();
    auto sealed = opt_.Protector->Protect(keysAtRest(keys).bytes());
    if (!sealed.ok()) return sealed.error();
    Error saved;
    {
      std::lock_guard lk(mu_);
      st_.device_id = *id;
      sign_ = std::move(keys.sign);
      dh_ = std::move(keys.dh);
      st_.keys_enc.bytes = std::move(sealed).value();
      st_.pc_name = *pcName;
      // A token from before registration cannot belong to the new device id, so it is cleared and
      // the next deviceToken fetches a fresh one.
      token_.clear();
      saved = saveLocked();
    }
    // If saving the new device fails, the password step is skipped, but subscribers are still told
    // the in-memory state changed.
    if (saved) {
      emitState();
      return saved;
    }
    // The password secret below is bound to the device id, so it must use the id just issued
    // rather than the nil one read earlier.
    device = *id;
  } else if (Error err = Rename(ctx, *pcName)) {
    return err;
  }

  auto secret = proto::PasswordSecret(password, device);
  if (!secret.ok()) return secret.error();
  auto sealed = opt_.Protector->Protect(secret->bytes());
  if (!sealed.ok()) return sealed.error();
  Error saved;
  {
    std::lock_guard lk(mu_);
    pwSecret_ = std::move(secret).value();
    st_.pw_secret_enc.bytes = std::move(sealed).value();
    // Failed pairing attempts counted against the old password no longer apply to the new one.
    st_.pair_fails.clear();
    saved = saveLocked();
  }
  emitState();
  // Wakes waiting loops so they act on the new device and secret at once.
  wake();
  return saved;
}

// Checks the name first, then gets a device token, which fails with kNotReady before setup. The
// new name is saved only after the service has accepted it.
Error Agent::Rename(const Context& ctx, std::string_view name) {
  auto pcName = computerName(name);
  if (!pcName.ok()) return pcName.error();
  auto token = deviceToken(ctx);
  if (!token.ok()) return token.error();
  core::UUID device;
  {
    std::lock_guard lk(mu_);
    device = st_.device_id;
  }
  if (Error err = api_.RenameDevice(ctx, *token, *pcName, device)) {
    // A token the service no longer takes would fail every later rename too.
    if (const cloud::APIError* api = cloud::AsAPIError(err); api != nullptr && api->status == 401) dropToken();
    return err;
  }
  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.pc_name = *pcName;
    saved = saveLocked();
  }
  emitState();
  return saved;
}

}  // namespace qmh::agent
