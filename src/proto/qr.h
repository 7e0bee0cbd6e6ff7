// The text of the pairing QR code and the service origin it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/uuid.h"

namespace qmh::proto {

struct QR {
  std::string Origin;    // the service origin, e.g. "https://cloud.example:8443"
  core::UUID PairingID;
  core::UUID DeviceID;   // the computer's device id
  core::Bytes Secret;    // the QR secret, 32 random bytes
  core::Bytes PCSignPub; // the computer's Ed25519 public key

  // "qmh1://pair?" + form-encoded d, k, p, pk, s (keys in that order).
  std::string String() const;
};

// The inverse of QR::String, as a phone reads a scanned code: the five keys in any order
// ("+" and percent escapes decoded), each exactly once, unknown keys ignored; UUIDs in
// the 36-character form, secret and key strict Base64url of 32 bytes, a non-empty origin.
// Error texts never repeat the secret.
core::Result<QR> ParseQR(std::string_view text);

// scheme "://" host [":" port] of a service URL; a URL that does not parse comes back
// whole.
std::string ServiceOrigin(std::string_view url);

// Form encoding of one value: ASCII letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" with upper-case hex.
std::string FormEscape(std::string_view value);

}  // namespace qmh::proto
