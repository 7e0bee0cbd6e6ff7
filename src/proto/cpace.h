// CPace over ristretto255 with SHA-256 (HKDF for the generator, HMAC for the session
// key). Party A (the initiator) sends salt || Ya, party B answers with Yb; both derive
// the session key HMAC(A || B, K). The building blocks are public so known-answer
// checks can look at every intermediate value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret.h"

namespace qmh::proto::cpace {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kScalarRandomSize = 64;
inline constexpr std::size_t kMessageASize = kSaltSize + kElementSize;  // 48
inline constexpr std::size_t kMessageBSize = kElementSize;              // 32
inline constexpr std::size_t kMaxItemSize = 65535;

extern const core::Error kBadLength;       // "cpace: message of the wrong length"
extern const core::Error kBadElement;      // "cpace: invalid group element"
extern const core::Error kContextTooLong;  // "cpace: context item too long"

// The context both sides bind: party identities and associated data.
struct Info {
  std::string partyA;
  std::string partyB;
  core::Bytes ad;
  friend bool operator==(const Info&, const Info&) = default;
};

// CI: "cpace-r255", party A, party B, associated data, each with a 2-byte big-endian
// length.
core::Result<core::Bytes> ContextString(const Info& info);

// The generator's 32-byte encoding: the ristretto255 map of
// HKDF-SHA256(password, salt, CI, 64 bytes).
core::Result<core::SecretBytes> Generator(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                          std::span<const uint8_t> ci);

// 64 bytes read little-endian and reduced modulo the group order.
core::SecretBytes ScalarFromRandom(std::span<const uint8_t, kScalarRandomSize> random);

// scalar·element; fails with kBadElement when the element is not a canonical encoding
// or the product is the identity.
core::Result<core::SecretBytes> ScalarMult(std::span<const uint8_t> scalar, std::span<const uint8_t> element);

// HMAC-SHA256 keyed with A || B over the encoding of K.
core::Result<core::SecretBytes> SessionKey(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                           std::span<const uint8_t> k);

// The initiating party: draws salt and ya, sends A, derives the key from B.
class Initiator {
 public:
  static core::Result<Initiator> Start(std::span<const uint8_t> password, const Info& info);
  // With the salt and ya's random bytes given (known-answer checks).
  static core::Result<Initiator> Start(std::span<const uint8_t> password, const Info& info,
                                       std::span<const uint8_t, kSaltSize> salt,
                                       std::span<const uint8_t, kScalarRandomSize> yaRandom);

  // The 48-byte first message A.
  const core::Bytes& message() const { return a_; }
  // The session key for the responder's message B.
  core::Result<core::SecretBytes> Finish(std::span<const uint8_t> b) const;

 private:
  Initiator(core::SecretBytes ya, core::Bytes a) : ya_(std::move(ya)), a_(std::move(a)) {}
  core::SecretBytes ya_;
  core::Bytes a_;
};

struct Response {
  core::Bytes message;  // B, 32 bytes
  core::SecretBytes sessionKey;
};

// The responding party: checks A, draws yb, answers B and derives the key. On any
// failure nothing but the error comes back.
core::Result<Response> Respond(std::span<const uint8_t> password, std::span<const uint8_t> a, const Info& info);
core::Result<Response> Respond(std::span<const uint8_t> password, std::span<const uint8_t> a, const Info& info,
                               std::span<const uint8_t, kScalarRandomSize> ybRandom);

// Makes sure libsodium is initialised (once, thread-safe); false when it cannot be.
bool SodiumReady();

}  // namespace qmh::proto::cpace
