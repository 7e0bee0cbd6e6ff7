// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869) from OpenSSL, for the pairing
// derivations. Outputs that are keys come back as SecretBytes.
#pragma once

#include <cstdint>
#include <span>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret.h"

namespace qmh::proto {

inline std::span<const uint8_t> View(const core::SecretBytes& s) { return {s.data(), s.size()}; }

core::Result<core::Bytes> Sha256(std::span<const uint8_t> data);

core::Result<core::SecretBytes> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg);

// An empty salt means "no salt" (a block of zero bytes, as RFC 5869 sets). OpenSSL
// refuses an info longer than 32 KiB; that comes back as an error.
core::Result<core::SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                           std::span<const uint8_t> info, std::size_t outLen);

}  // namespace qmh::proto
