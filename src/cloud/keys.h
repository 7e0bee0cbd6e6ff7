// The computer's keys as the service sees them, and the two challenge signatures
// (device token, link approval). Pure functions, so known-answer vectors can check
// every byte that is signed or sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/uuid.h"

namespace qmh::cloud {

inline constexpr std::size_t kSignPrivSize = 64;  // Ed25519 seed followed by the public key
inline constexpr std::size_t kSignPubSize = 32;
inline constexpr std::size_t kDHPubSize = 32;     // X25519
inline constexpr std::size_t kSignatureSize = 64;

// The computer's key material for registration.
struct Keys {
  core::SecretBytes signPriv;  // 64 bytes
  core::Bytes dhPub;           // 32 bytes

  // The last 32 bytes of the signing key (empty when the key is not 64 bytes long).
  core::Bytes SignPub() const;
  // {"sign_pub","dh_pub","dh_sig"}: Base64url of the public keys and of the signature
  // over DHSigMsg(dhPub).
  core::Result<core::Json> wire() const;
};

// SigMsg("qmh-dh-v1"; dhPub).
core::Bytes DHSigMsg(std::span<const uint8_t> dhPub);
// SigMsg("qmh-auth-v1"; device id as 16 bytes, nonce).
core::Bytes AuthSigMsg(const core::UUID& deviceID, std::span<const uint8_t> nonce);
// SigMsg("qmh-approve-v1"; link id, pairing id, the phone's Ed25519 public key, nonce).
core::Bytes ApproveSigMsg(const core::UUID& linkID, const core::UUID& pairingID,
                          std::span<const uint8_t> phoneSignPub, std::span<const uint8_t> nonce);

// Pure Ed25519 over `msg`. The key must be 64 bytes whose second half is the public key
// of its first half: signing with a mismatched public half can give the private key away.
core::Result<core::Bytes> Sign(std::span<const uint8_t> signPriv, std::span<const uint8_t> msg);

// The body of POST /v1/auth/token for a challenge nonce: {"device_id","nonce","sig"}.
// The nonce is decoded strictly before anything is signed and sent back as received.
core::Result<core::Json> TokenRequestBody(std::span<const uint8_t> signPriv, const core::UUID& deviceID,
                                          std::string_view nonce);
// The body of POST /v1/links/{id}/approve: {"nonce","sig"}; the same nonce rules.
core::Result<core::Json> ApproveRequestBody(std::span<const uint8_t> signPriv, const core::UUID& linkID,
                                            const core::UUID& pairingID,
                                            std::span<const uint8_t> phoneSignPub, std::string_view nonce);

// Keys published in the three-member form (a phone's, or our own as sent): each text
// decoded strictly, 32/32 bytes, and a 64-byte signature valid for DHSigMsg(dh_pub);
// kBadKeySignature when only the signature fails.
extern const core::Error kBadKeySignature;
struct PublicKeys {
  core::Bytes signPub;
  core::Bytes dhPub;
};
core::Result<PublicKeys> VerifyWireKeys(std::string_view signPub, std::string_view dhPub,
                                        std::string_view dhSig);

}  // namespace qmh::cloud
