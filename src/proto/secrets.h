// The pairing secrets: the computer-password secret (Argon2id, made once at setup), the
// claim key that shows the cloud service a phone scanned the QR, and the CPace password
// that needs both the QR and the account password.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret.h"
#include "core/uuid.h"

namespace qmh::proto {

// The phone uses the same 12-byte label; the salt is the label followed by the device id.
inline constexpr std::string_view kPasswordSaltLabel = "qmh-pwsec-v1";

// QR secret, password secret and the keys derived from them.
inline constexpr std::size_t kSecretSize = 32;

// The Argon2 salt: the label followed by the 16 bytes of the device id (28 bytes).
core::Bytes PasswordSalt(const core::UUID& deviceID);

// Argon2id (v0x13, 3 passes, 64 MiB, 2 lanes, 32 bytes) over the password's bytes exactly
// as typed. Costs 64 MiB and a noticeable fraction of a second.
core::Result<core::SecretBytes> PasswordSecret(std::string_view password, const core::UUID& deviceID);

// HKDF-SHA256(QR secret, no salt, "qmh-claim-key-v1"); the QR secret must be 32 bytes.
core::Result<core::SecretBytes> ClaimKey(std::span<const uint8_t> qrSecret);

// HKDF-SHA256(password secret, salt = QR secret, "qmh-pake-pw-v1"): the CPace password.
// Both inputs must be 32 bytes.
core::Result<core::SecretBytes> PakePassword(std::span<const uint8_t> passwordSecret,
                                             std::span<const uint8_t> qrSecret);

}  // namespace qmh::proto
