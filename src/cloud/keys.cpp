/*
 * Builds and checks the Ed25519 signatures the cloud service expects from a device. Every signing
 * path goes through Sign, which rebuilds the key pair from the 32-byte seed and refuses a key
 * whose stored public half differs. The signed messages come from proto::SigMsg with a distinct
 * tag per purpose. Keys::wire, TokenRequestBody and ApproveRequestBody produce request bodies, and
 * VerifyWireKeys is the receiving side of wire, decoding the three texts before any size or
 * signature check.
 */
#include "cloud/keys.h"

#include <sodium.h>

#include <fmt/format.h>

#include <array>

#include "proto/proto.h"

namespace qmh::cloud {

namespace {

// Gives the form "what: got bytes instead of want".
core::Error SizeError(const char* what, std::size_t got, std::size_t want) {
  return core::Error::New(fmt::format("{}: {} bajtów zamiast {}", what, got, want));
}

// Only the decoded bytes go into signed messages; the callers send the nonce text back exactly as
// received.
core::Result<core::Bytes> DecodeNonce(std::string_view nonce) {
  auto n = proto::UnB64(nonce);
  if (!n.ok()) return core::Error::Wrap("nonce wyzwania", n.error());
  return n;
}

}  // namespace

// Relies on the seed-then-public-key layout, so bytes 32 to 63 are returned.
core::Bytes Keys::SignPub() const {
  if (signPriv.size() != kSignPrivSize) return {};
  return core::Bytes(signPriv.data() + 32, signPriv.data() + kSignPrivSize);
}

// Only dhPub is checked here; Sign checks signPriv. SignPub runs after Sign has succeeded, so it
// cannot return empty here.
core::Result<core::Json> Keys::wire() const {
  if (dhPub.size() != kDHPubSize) return SizeError("klucz X25519", dhPub.size(), kDHPubSize);
  auto sig = Sign(std::span(signPriv.data(), signPriv.size()), DHSigMsg(dhPub));
  if (!sig.ok()) return sig.error();
  core::Json j = core::Json::object();
  j["sign_pub"] = proto::B64(SignPub());
  j["dh_pub"] = proto::B64(dhPub);
  j["dh_sig"] = proto::B64(*sig);
  return j;
}

// Each message has its own tag, so a signature made for one purpose cannot pass as another.
core::Bytes DHSigMsg(std::span<const uint8_t> dhPub) { return proto::SigMsg("qmh-dh-v1", {dhPub}); }

core::Bytes AuthSigMsg(const core::UUID& deviceID, std::span<const uint8_t> nonce) {
  const core::Bytes id = proto::UUIDBytes(deviceID);
  return proto::SigMsg("qmh-auth-v1", {std::span<const uint8_t>(id), nonce});
}

core::Bytes ApproveSigMsg(const core::UUID& linkID, const core::UUID& pairingID,
                          std::span<const uint8_t> phoneSignPub, std::span<const uint8_t> nonce) {
  const core::Bytes link = proto::UUIDBytes(linkID);
  const core::Bytes pairing = proto::UUIDBytes(pairingID);
  return proto::SigMsg("qmh-approve-v1", {std::span<const uint8_t>(link), std::span<const uint8_t>(pairing),
                                          phoneSignPub, nonce});
}

// sodium_init may be called repeatedly. sk is derived from the seed alone. sodium_memcmp compares
// without stopping at the first differing byte, and the refusal keeps a wrong stored public half
// from ever reaching crypto_sign_detached.
core::Result<core::Bytes> Sign(std::span<const uint8_t> signPriv, std::span<const uint8_t> msg) {
  if (signPriv.size() != kSignPrivSize) return SizeError("klucz podpisu Ed25519", signPriv.size(), kSignPrivSize);
  if (sodium_init() < 0) return core::Error::New("libsodium: inicjalizacja nie powiodła się");
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  core::SecretBytes sk(core::Bytes(crypto_sign_SECRETKEYBYTES));
  crypto_sign_seed_keypair(pub.data(), sk.data(), signPriv.data());
  if (sodium_memcmp(pub.data(), signPriv.data() + 32, pub.size()) != 0) {
    return core::Error::New("klucz podpisu Ed25519: klucz publiczny nie pasuje do prywatnego");
  }
  core::Bytes sig(crypto_sign_BYTES);
  // A detached signature always has crypto_sign_BYTES bytes, so the length output is not needed.
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  return sig;
}

core::Result<core::Json> TokenRequestBody(std::span<const uint8_t> signPriv, const core::UUID& deviceID,
                                          std::string_view nonce) {
  auto n = DecodeNonce(nonce);
  if (!n.ok()) return n.error();
  auto sig = Sign(signPriv, AuthSigMsg(deviceID, *n));
  if (!sig.ok()) return sig.error();
  core::Json j = core::Json::object();
  j["device_id"] = deviceID.String();
  j["nonce"] = std::string(nonce);
  j["sig"] = proto::B64(*sig);
  return j;
}

core::Result<core::Json> ApproveRequestBody(std::span<const uint8_t> signPriv, const core::UUID& linkID,
                                            const core::UUID& pairingID,
                                            std::span<const uint8_t> phoneSignPub, std::string_view nonce) {
  // The phone key's size is checked first, so a short key fails even when the nonce is also bad.
  if (phoneSignPub.size() != kSignPubSize) {
    return SizeError("klucz publiczny telefonu", phoneSignPub.size(), kSignPubSize);
  }
  auto n = DecodeNonce(nonce);
  if (!n.ok()) return n.error();
  auto sig = Sign(signPriv, ApproveSigMsg(linkID, pairingID, phoneSignPub, *n));
  if (!sig.ok()) return sig.error();
  core::Json j = core::Json::object();
  j["nonce"] = std::string(nonce);
  j["sig"] = proto::B64(*sig);
  return j;
}

const core::Error kBadKeySignature = core::Error::New("dh_sig: podpis klucza X25519 jest nieprawidłowy");

core::Result<PublicKeys> VerifyWireKeys(std::string_view signPub, std::string_view dhPub,
                                        std::string_view dhSig) {
  // All three texts are decoded before any size check, so a bad encoding is reported before a bad
  // size.
  auto sp = proto::UnB64(signPub);
  if (!sp.ok()) return core::Error::Wrap("sign_pub", sp.error());
  auto dp = proto::UnB64(dhPub);
  if (!dp.ok()) return core::Error::Wrap("dh_pub", dp.error());
  auto sig = proto::UnB64(dhSig);
  if (!sig.ok()) return core::Error::Wrap("dh_sig", sig.error());
  if (sp->size() != kSignPubSize) return SizeError("sign_pub", sp->size(), kSignPubSize);
  if (dp->size() != kDHPubSize) return SizeError("dh_pub", dp->size(), kDHPubSize);
  // A signature of another length cannot verify: the same refusal as a wrong one.
  if (sig->size() != kSignatureSize) return kBadKeySignature;
  if (sodium_init() < 0) return core::Error::New("libsodium: inicjalizacja nie powiodła się");
  const core::Bytes msg = DHSigMsg(*dp);
  if (crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), sp->data()) != 0) return kBadKeySignature;
  return PublicKeys{std::move(*sp), std::move(*dp)};
}

}  // namespace qmh::cloud
