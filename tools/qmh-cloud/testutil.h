// Helpers shared by the service's tests: a refusal's code, a cheap password cost, and
// device keys in their wire form.
#pragma once

#include <sodium.h>

#include <string>

#include "cloud/keys.h"
#include "core/base64.h"
#include "failure.h"
#include "password.h"
#include "proto/proto.h"

namespace qmh::clouddev::testing {

inline constexpr PasswordCost kCheapCost{1, 64, 1};

// The refusal's code, "ok" for no error, "(fault)" for an error that is no refusal.
inline std::string CodeOf(const core::Error& e) {
  if (e.ok()) return "ok";
  const Failure* f = AsFailure(e);
  return f == nullptr ? "(fault)" : f->code;
}
template <class T>
std::string CodeOf(const core::Result<T>& r) {
  return CodeOf(r.error());
}

// A device's key pair and its three-member wire form.
struct TestKeys {
  core::Bytes signPriv;  // 64 bytes: seed then public key
  core::Bytes dhPub;
  std::string signPub64, dhPub64, dhSig64;

  static TestKeys Make() {
    if (sodium_init() < 0) std::abort();
    TestKeys k;
    k.signPriv.resize(crypto_sign_SECRETKEYBYTES);
    core::Bytes pub(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(pub.data(), k.signPriv.data());
    core::Bytes dhPriv(crypto_box_SECRETKEYBYTES);
    k.dhPub.resize(crypto_box_PUBLICKEYBYTES);
    crypto_box_keypair(k.dhPub.data(), dhPriv.data());
    cloud::Keys keys{core::SecretBytes(k.signPriv), k.dhPub};
    auto wire = keys.wire();
    if (!wire.ok()) std::abort();
    k.signPub64 = (*wire)["sign_pub"].get<std::string>();
    k.dhPub64 = (*wire)["dh_pub"].get<std::string>();
    k.dhSig64 = (*wire)["dh_sig"].get<std::string>();
    return k;
  }
  core::Bytes SignPub() const { return core::Bytes(signPriv.begin() + 32, signPriv.end()); }
  // Ed25519 over `msg` with this key.
  std::string Sign64(const core::Bytes& msg) const {
    auto s = cloud::Sign(signPriv, msg);
    if (!s.ok()) std::abort();
    return proto::B64(*s);
  }
};

}  // namespace qmh::clouddev::testing
