// The Noise protocol core of the transfer channel: Noise_IK_25519_ChaChaPoly_BLAKE2s
// (Noise framework revision 34). The phone is the initiator and knows the computer's
// static key beforehand; the computer is the responder and learns the phone's static key
// from message 1. Primitives come from the libraries: X25519 and ChaCha20-Poly1305
// (IETF) from libsodium, BLAKE2s-256 and HMAC-BLAKE2s from OpenSSL.
//
// Framing (frame.h) and the channel over a message stream (chan.h) build on this unit,
// which only turns handshake messages and transport messages into bytes and back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "core/error.h"
#include "core/secret.h"

namespace qmh::securechan {

using core::Bytes;

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kKeySize = 32;   // X25519 keys and cipher keys
inline constexpr std::size_t kHashSize = 32;  // BLAKE2s-256
inline constexpr std::size_t kTagSize = 16;   // Poly1305
// Handshake messages keep the framework's limit. Transport messages do not: the channel
// carries chunks far larger, and the framing applies its own limit.
inline constexpr std::size_t kMaxHandshakeMessage = 65535;
// Message 1 without payload: e (32), encrypted s (32 + 16), empty payload's tag (16).
inline constexpr std::size_t kMessage1Overhead = kKeySize + kKeySize + kTagSize + kTagSize;
// Message 2 without payload: e (32), empty payload's tag (16).
inline constexpr std::size_t kMessage2Overhead = kKeySize + kTagSize;

// Fixed errors, compared with Is().
extern const core::Error kDecryptFailed;     // authentication failed (or too short to hold a tag)
extern const core::Error kNonceExhausted;    // nonce 2^64-1 reached
extern const core::Error kBadKey;            // wrong key length, or a DH result of all zeros
extern const core::Error kMessageTooLong;    // handshake message over kMaxHandshakeMessage
extern const core::Error kMessageTooShort;   // handshake message shorter than its fixed part
extern const core::Error kHandshakeState;    // call out of order, or after an earlier failure

// An X25519 key pair; the public key is always derived from the private one.
class KeyPair {
 public:
  static core::Result<KeyPair> FromPrivate(std::span<const uint8_t> priv);
  // A fresh pair from the system's random source.
  static core::Result<KeyPair> Generate();

  const core::SecretBytes& priv() const { return priv_; }
  const Bytes& pub() const { return pub_; }

 private:
  KeyPair(core::SecretBytes priv, Bytes pub) : priv_(std::move(priv)), pub_(std::move(pub)) {}
  core::SecretBytes priv_;
  Bytes pub_;
};

// A cipher key and a nonce counter. ChaChaPoly nonce: 4 zero bytes, then the counter as
// 64-bit little-endian. Without a key, messages pass through unchanged (as the handshake
// needs before the first DH).
class CipherState {
 public:
  static constexpr uint64_t kMaxNonce = UINT64_MAX;  // reserved, never used

  CipherState() = default;
  // `key` must be empty or kKeySize bytes; the nonce starts at 0.
  static core::Result<CipherState> WithKey(std::span<const uint8_t> key);

  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  bool HasKey() const { return !key_.empty(); }
  uint64_t nonce() const { return n_; }
  void SetNonce(uint64_t n) { n_ = n; }

  // Ciphertext = plaintext length + kTagSize; the nonce then counts up by one.
  core::Result<Bytes> EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
  // kDecryptFailed leaves the nonce where it was.
  core::Result<Bytes> DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);
  // Replaces the key with one derived from it (the framework's REKEY); nonce unchanged.
  core::Error Rekey();

 private:
  core::SecretBytes key_;
  uint64_t n_ = 0;
};

// The chaining key, the handshake hash and the cipher state of a handshake.
class SymmetricState {
 public:
  static core::Result<SymmetricState> Initialize(std::string_view protocolName);

  core::Error MixKey(std::span<const uint8_t> ikm);
  core::Error MixHash(std::span<const uint8_t> data);
  core::Result<Bytes> EncryptAndHash(std::span<const uint8_t> plaintext);
  core::Result<Bytes> DecryptAndHash(std::span<const uint8_t> ciphertext);
  // First: initiator to responder; second: responder to initiator.
  core::Result<std::pair<CipherState, CipherState>> Split() const;

  const std::array<uint8_t, kHashSize>& h() const { return h_; }

 private:
  SymmetricState() = default;
  core::SecretBytes ck_;
  std::array<uint8_t, kHashSize> h_{};
  CipherState cs_;
};

enum class Role { kInitiator, kResponder };

struct HandshakeConfig {
  Role role = Role::kResponder;
  std::optional<KeyPair> localStatic;  // required
  Bytes remoteStatic;                  // the responder's public key; initiator only
  Bytes prologue;
  // Known-answer tests only: the ephemeral private key to use instead of a random one.
  std::optional<core::SecretBytes> fixedEphemeral;
};

// The two cipher states of a finished handshake, by direction for this side.
struct TransportCiphers {
  CipherState send;
  CipherState recv;
};

// The IK handshake: message 1 (e, es, s, ss) from the initiator, message 2 (e, ee, se)
// from the responder. Any failure leaves the state unusable: every later call fails
// with kHandshakeState.
class HandshakeState {
 public:
  static core::Result<HandshakeState> Create(HandshakeConfig cfg);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // The next message of this side, carrying `payload` (encrypted).
  core::Result<Bytes> WriteMessage(std::span<const uint8_t> payload);
  // Processes the peer's next message and returns its payload.
  core::Result<Bytes> ReadMessage(std::span<const uint8_t> message);

  bool Complete() const { return step_ == Step::kDone; }
  bool Failed() const { return step_ == Step::kFailed; }
  // The peer's static public key: on the responder once message 1 was read, on the
  // initiator the configured one; empty when not (yet) known or after a failure.
  Bytes RemoteStatic() const;
  // The handshake hash (channel binding); final once Complete().
  Bytes HandshakeHash() const;
  // The transport cipher states; once, after Complete().
  core::Result<TransportCiphers> Split();

 private:
  enum class Step { kMessage1, kMessage2, kDone, kSplit, kFailed };
  HandshakeState(Role role, SymmetricState ss, KeyPair s, Bytes rs,
                 std::optional<core::SecretBytes> fixedEphemeral);

  core::Error WriteMessage1(std::span<const uint8_t> payload, Bytes& out);
  core::Error WriteMessage2(std::span<const uint8_t> payload, Bytes& out);
  core::Error ReadMessage1(std::span<const uint8_t> message, Bytes& payload);
  core::Error ReadMessage2(std::span<const uint8_t> message, Bytes& payload);
  core::Error MakeEphemeral();
  core::Error MixDH(const core::SecretBytes& priv, std::span<const uint8_t> pub);
  core::Error Fail(core::Error err);

  Role role_;
  Step step_ = Step::kMessage1;
  SymmetricState ss_;
  KeyPair s_;
  std::optional<KeyPair> e_;
  Bytes rs_;
  Bytes re_;
  std::optional<core::SecretBytes> fixedEphemeral_;
};

}  // namespace qmh::securechan
