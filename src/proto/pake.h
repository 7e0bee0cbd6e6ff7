// The pairing exchange between a phone (CPace party A, starts) and this computer
// (party B, responds), with key confirmation in both directions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret.h"
#include "core/uuid.h"
#include "proto/cpace.h"

namespace qmh::proto {

extern const core::Error kBadSignKey;        // "pake: signing public key must be 32 bytes"
extern const core::Error kConfirmMismatch;   // "pake: the computer's confirmation does not match"

inline constexpr std::string_view kRolePC = "pc";
inline constexpr std::string_view kRolePhone = "phone";
inline constexpr std::size_t kConfirmSize = 32;
inline constexpr std::size_t kSignPubSize = 32;  // Ed25519 public key

// What both sides bind into one exchange.
struct PakeContext {
  core::Bytes PhoneSignPub;  // the phone's Ed25519 public key, 32 bytes
  core::Bytes PCSignPub;     // the computer's Ed25519 public key, 32 bytes
  core::UUID PairingID;
  core::UUID LinkID;

  // Party A = B64(PhoneSignPub), party B = B64(PCSignPub),
  // associated data = SigMsg("qmh-pake-v1"; PairingID, LinkID).
  cpace::Info info() const;
  // Both keys have the Ed25519 length.
  core::Error Validate() const;
};

// HMAC-SHA256(ConfirmKey(sessionKey), ConfirmMessage(role, c)).
core::Result<core::Bytes> Confirm(std::span<const uint8_t> sessionKey, std::string_view role, const PakeContext& c);
// HKDF-SHA256(sessionKey, no salt, "qmh-pake-v1-confirm", 32 bytes).
core::Result<core::SecretBytes> ConfirmKey(std::span<const uint8_t> sessionKey);
// SigMsg("qmh-pake-v1-" + role; PhoneSignPub, PCSignPub, PairingID, LinkID).
core::Bytes ConfirmMessage(std::string_view role, const PakeContext& c);

// The computer's side after it answered; kept until the phone's confirmation arrives.
struct PCPake {
  PakeContext c;
  core::SecretBytes key;  // the CPace session key

  // True only for exactly the phone's 32-byte confirmation; compared in constant time.
  bool PCVerify(std::span<const uint8_t> phoneConfirm) const;
};

struct PCResponse {
  PCPake pake;
  core::Bytes B;        // the computer's CPace message, 32 bytes
  core::Bytes confirm;  // Confirm(key, "pc", c), 32 bytes
};

// Answers the phone's first message A (48 bytes). On failure only the error returns.
core::Result<PCResponse> PCRespond(std::span<const uint8_t> pakePassword, std::span<const uint8_t> a,
                                   const PakeContext& c);
// With yb's 64 random bytes given (known-answer checks).
core::Result<PCResponse> PCRespond(std::span<const uint8_t> pakePassword, std::span<const uint8_t> a,
                                   const PakeContext& c,
                                   std::span<const uint8_t, cpace::kScalarRandomSize> ybRandom);

// The phone's result once the computer's answer checked out.
struct PhoneSession {
  core::SecretBytes key;  // the CPace session key
  core::Bytes confirm;    // Confirm(key, "phone", c): send it to the computer
};

// The phone's side (the simulator and tests use it).
class PhonePake {
 public:
  static core::Result<PhonePake> Start(std::span<const uint8_t> pakePassword, const PakeContext& c);
  // With the session salt and ya's random bytes given (known-answer checks).
  static core::Result<PhonePake> Start(std::span<const uint8_t> pakePassword, const PakeContext& c,
                                       std::span<const uint8_t, cpace::kSaltSize> salt,
                                       std::span<const uint8_t, cpace::kScalarRandomSize> yaRandom);

  // The 48-byte first message.
  const core::Bytes& A() const { return init_.message(); }
  // The session key for the computer's message B, before any confirmation check.
  core::Result<core::SecretBytes> SessionKey(std::span<const uint8_t> b) const;
  // Derives the key from B and checks the computer's confirmation (kConfirmMismatch
  // when it is wrong); gives the key and the phone's own confirmation.
  core::Result<PhoneSession> Finish(std::span<const uint8_t> b, std::span<const uint8_t> pcConfirm) const;

 private:
  PhonePake(PakeContext c, cpace::Initiator init) : c_(std::move(c)), init_(std::move(init)) {}
  PakeContext c_;
  cpace::Initiator init_;
};

// Equal length and equal bytes, the time not depending on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace qmh::proto
