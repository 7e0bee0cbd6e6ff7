// The byte layouts shared with phones and the cloud service: signed-message framing,
// strict Base64url, UUIDs as bytes, the transfer channel's prologue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/uuid.h"

namespace qmh::proto {

using core::Bytes;

// The label's bytes, one zero byte, then each part as a 4-byte big-endian length
// followed by its bytes.
Bytes SigMsg(std::string_view label, std::initializer_list<std::span<const uint8_t>> parts);
Bytes SigMsg(std::string_view label, const std::vector<Bytes>& parts);

// Base64url without padding; UnB64 is strict (no "=", no other characters, unused
// trailing bits zero).
std::string B64(std::span<const uint8_t> b);
core::Result<Bytes> UnB64(std::string_view text);

// The 16 bytes of a UUID in the order of its hex digits.
Bytes UUIDBytes(const core::UUID& u);

// SigMsg("qmh-transfer-v1"; link, computer's Ed25519 public key, phone's Ed25519 public key).
Bytes TransferPrologue(const core::UUID& link, std::span<const uint8_t> pcSignPub,
                       std::span<const uint8_t> phoneSignPub);

}  // namespace qmh::proto
