/*
 * Derives the pairing secrets from the password, the device id and the QR secret. PasswordSalt
 * feeds PasswordSecret, which runs Argon2id with fixed costs. ClaimKey and PakePassword run
 * HKDF-SHA256 through HkdfSha256 with different labels, which keeps the two derivations apart.
 * Both HKDF functions check their input sizes before deriving anything.
 */
#include "proto/secrets.h"

#include <argon2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proto/kdf.h"

namespace qmh::proto {

namespace {

constexpr uint32_t kArgonPasses = 3;
// 65536 KiB is the 64 MiB the header states; changing any of these three constants changes every
// derived password secret.
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 2;

// Views the label's bytes as HKDF info without copying them; no terminating NUL is included.
std::span<const uint8_t> Label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

core::Bytes PasswordSalt(const core::UUID& deviceID) {
  core::Bytes salt(kPasswordSaltLabel.size() + deviceID.bytes.size());
  std::copy(kPasswordSaltLabel.begin(), kPasswordSaltLabel.end(), salt.begin());
  std::copy(deviceID.bytes.begin(), deviceID.bytes.end(), salt.begin() + kPasswordSaltLabel.size());
  return salt;
}

core::Result<core::SecretBytes> PasswordSecret(std::string_view password, const core::UUID& deviceID) {
  const core::Bytes salt = PasswordSalt(deviceID);
  core::SecretBytes out{std::vector<uint8_t>(kSecretSize)};
  // libargon2 wants a non-null pointer even for an empty password.
  static const char kEmpty = 0;
  const char* pw = password.empty() ? &kEmpty : password.data();
  // The output length comes from out.size(), so the secret is exactly kSecretSize bytes.
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, pw, password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    return core::Error::New(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

core::Result<core::SecretBytes> ClaimKey(std::span<const uint8_t> qrSecret) {
  if (qrSecret.size() != kSecretSize) return core::Error::New("claim key: QR secret must be 32 bytes");
  return HkdfSha256(qrSecret, {}, Label("qmh-claim-key-v1"), kSecretSize);
}

core::Result<core::SecretBytes> PakePassword(std::span<const uint8_t> passwordSecret,
                                             std::span<const uint8_t> qrSecret) {
  if (passwordSecret.size() != kSecretSize || qrSecret.size() != kSecretSize) {
    return core::Error::New("pake password: secrets must be 32 bytes");
  }
  // Using the QR secret as the salt makes the result depend on both inputs.
  return HkdfSha256(passwordSecret, qrSecret, Label("qmh-pake-pw-v1"), kSecretSize);
}

}  // namespace qmh::proto
