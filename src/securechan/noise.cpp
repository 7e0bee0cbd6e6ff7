/*
 * Implements the Noise IK handshake and its transport ciphers, with X25519 and ChaCha20-Poly1305
 * from libsodium and BLAKE2s and HMAC from OpenSSL. The helpers in the anonymous namespace hash,
 * MAC, derive keys and run DH. CipherState encrypts under a counting nonce. SymmetricState folds
 * every handshake token into the chaining key ck_ and the running hash h_. HandshakeState runs the
 * two messages, calling MixHash, MixDH and EncryptAndHash in the order the pattern fixes, because
 * both sides must take identical steps to reach equal keys. Calls must go Create, message 1,
 * message 2, then Split once; any error moves the state to kFailed for good.
 */
#include "securechan/noise.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include <fmt/format.h>

namespace qmh::securechan {

using core::Error;
using core::Result;
using core::SecretBytes;

const Error kDecryptFailed = Error::New("noise: uwierzytelnienie wiadomości nie powiodło się");
const Error kNonceExhausted = Error::New("noise: licznik nonce wyczerpany");
const Error kBadKey = Error::New("noise: nieprawidłowy klucz");
const Error kMessageTooLong = Error::New("noise: wiadomość uzgadniania za długa");
const Error kMessageTooShort = Error::New("noise: wiadomość uzgadniania za krótka");
const Error kHandshakeState = Error::New("noise: uzgadnianie w niewłaściwym stanie");

namespace {

using Span = std::span<const uint8_t>;

// The buffers below are sized from kKeySize and kTagSize and handed straight to libsodium. If the
// library's constants ever differed from these, the build stops here instead of the code reading
// or writing past a buffer.
static_assert(crypto_scalarmult_BYTES == kKeySize && crypto_scalarmult_SCALARBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagSize);
// PutNonce fills exactly 12 bytes, so the IETF variant's nonce length must be 12.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);

// The algorithm name is looked up in OpenSSL's default library context on every Hash call.
constexpr const char* kDigestName = "BLAKE2S-256";

// A fixed-size secret on the stack, wiped when it goes out of scope.
struct Secret32 {
  // Copying is deleted so the secret exists in one place only, and that place is wiped by the
  // destructor on every return path, including error returns.
  std::array<uint8_t, 32> b{};
  Secret32() = default;
  Secret32(const Secret32&) = delete;
  Secret32& operator=(const Secret32&) = delete;
  ~Secret32() { sodium_memzero(b.data(), b.size()); }
  Span span() const { return {b.data(), b.size()}; }
};

// ERR_get_error takes the oldest code from this thread's OpenSSL error queue. The rest of the
// queue is then cleared, so a later failure does not report a stale reason. An empty queue leaves
// the text "unknown".
Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(fmt::format("noise: {}: {}", what, buf));
}

// These deleters let unique_ptr free each OpenSSL object on every early return in Hash and Hmac.
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// BLAKE2s-256 of the concatenated parts.
Error Hash(std::initializer_list<Span> parts, std::array<uint8_t, kHashSize>& out) {
  // A null fetch or null context falls through to the check below, which reports it as a BLAKE2s
  // failure.
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, kDigestName, nullptr));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    return OpenSSLError("BLAKE2s");
  }
  for (Span p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return OpenSSLError("BLAKE2s");
  }
  unsigned int len = 0;
  // The length check makes sure the digest filled all 32 bytes of out.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return OpenSSLError("BLAKE2s");
  }
  return {};
}

// HMAC-BLAKE2s(key, concatenated parts).
Error Hmac(Span key, std::initializer_list<Span> parts, Secret32& out) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return OpenSSLError("HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  // A size of 0 makes OpenSSL measure the string itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // key may be any length. A 32-byte chaining key or HKDF temp key is passed here, and HMAC
  // handles it as usual.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return OpenSSLError("HMAC");
  }
  for (Span p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return OpenSSLError("HMAC");
  }
  std::size_t len = 0;
  // out is only meaningful when this returns no error. Callers stop on the first error and leave
  // out unused.
  if (EVP_MAC_final(ctx.get(), out.b.data(), &len, out.b.size()) != 1 || len != out.b.size()) {
    return OpenSSLError("HMAC");
  }
  return {};
}

// The framework's HKDF with two outputs: HMAC-BLAKE2s extract, then two expand blocks.
Error Hkdf2(Span chainingKey, Span ikm, Secret32& out1, Secret32& out2) {
  // temp = HMAC(ck, ikm) is the extract step. out1 = HMAC(temp, 0x01) and out2 = HMAC(temp, out1
  // || 0x02) are the two expand blocks. temp is wiped when it leaves scope. Split passes an empty
  // ikm.
  Secret32 temp;
  const uint8_t one = 0x01;
  const uint8_t two = 0x02;
  if (Error e = Hmac(chainingKey, {ikm}, temp)) return e;
  if (Error e = Hmac(temp.span(), {Span(&one, 1)}, out1)) return e;
  return Hmac(temp.span(), {out1.span(), Span(&two, 1)}, out2);
}

// X25519; an all-zero result (a low-order public key) is refused.
Error DH(const SecretBytes& priv, Span pub, Secret32& out) {
  if (priv.size() != kKeySize || pub.size() != kKeySize) return kBadKey;
  // libsodium's crypto_scalarmult fails when the shared point is all zeros, which happens for
  // low-order public keys. That failure is reported as kBadKey, so a zeroed peer ephemeral stops
  // the handshake.
  if (crypto_scalarmult(out.b.data(), priv.data(), pub.data()) != 0) return kBadKey;
  return {};
}

// The 12-byte nonce is 4 zero bytes, then n in little-endian order. Example: n = 0x0102 gives
// nonce[4] = 0x02, nonce[5] = 0x01 and every other byte 0.
void PutNonce(uint64_t n, uint8_t (&nonce)[12]) {
  std::fill(std::begin(nonce), std::end(nonce), uint8_t{0});
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so calling
// it before every key operation is harmless.
Error InitSodium() {
  if (sodium_init() < 0) return Error::New("noise: nie udało się zainicjować libsodium");
  return {};
}

void Append(Bytes& out, Span part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

// ---- KeyPair ----

Result<KeyPair> KeyPair::FromPrivate(std::span<const uint8_t> priv) {
  // The length is checked before sodium is touched, so a 31-byte key fails with kBadKey without
  // any other work.
  if (priv.size() != kKeySize) return kBadKey;
  if (Error e = InitSodium()) return e;
  Bytes pub(kKeySize);
  // The public key is computed from the private scalar. libsodium clamps the scalar internally, so
  // any 32 bytes are accepted.
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) return kBadKey;
  return KeyPair(SecretBytes(priv.data(), priv.size()), std::move(pub));
}

Result<KeyPair> KeyPair::Generate() {
  if (Error e = InitSodium()) return e;
  // The random private bytes live in a Secret32 and are wiped on return, after FromPrivate has
  // copied them into the KeyPair.
  Secret32 priv;
  randombytes_buf(priv.b.data(), priv.b.size());
  return FromPrivate(priv.span());
}

// ---- CipherState ----

Result<CipherState> CipherState::WithKey(std::span<const uint8_t> key) {
  // An empty key is allowed and gives a keyless state whose encrypt and decrypt pass data through
  // unchanged. Any length other than 0 or 32 is refused.
  if (!key.empty() && key.size() != kKeySize) return kBadKey;
  CipherState cs;
  cs.key_ = SecretBytes(key.data(), key.size());
  return cs;
}

Result<Bytes> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                         std::span<const uint8_t> plaintext) {
  // With no key, the plaintext is returned as-is and the nonce does not move. The handshake relies
  // on this before its first DH.
  if (!HasKey()) return Bytes(plaintext.begin(), plaintext.end());
  // 2^64-1 is reserved for Rekey, so the last usable nonce is 2^64-2. Once that has been used, n_
  // equals kMaxNonce and every later call fails.
  if (n_ == kMaxNonce) return kNonceExhausted;
  uint8_t nonce[12];
  PutNonce(n_, nonce);
  Bytes out(plaintext.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, key_.data());
  // The counter advances only after a message is produced, so each nonce encrypts exactly one
  // message.
  ++n_;
  return out;
}

Result<Bytes> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                         std::span<const uint8_t> ciphertext) {
  if (!HasKey()) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == kMaxNonce) return kNonceExhausted;
  // Input shorter than 16 bytes cannot hold a tag. It is reported as an authentication failure,
  // not a separate error.
  if (ciphertext.size() < kTagSize) return kDecryptFailed;
  uint8_t nonce[12];
  PutNonce(n_, nonce);
  Bytes out(ciphertext.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce,
                                                key_.data()) != 0) {
    return kDecryptFailed;
  }
  // The nonce advances only when authentication succeeds. A forged or corrupted message therefore
  // leaves the counter ready for the genuine one.
  ++n_;
  return out;
}

Error CipherState::Rekey() {
  if (!HasKey()) return kBadKey;
  // New key = the first 32 bytes of encrypting 32 zero bytes under the reserved nonce.
  uint8_t nonce[12];
  // The reserved nonce is bytes 4 to 11 set to 0xff. It never collides with a message nonce
  // because EncryptWithAd refuses kMaxNonce.
  PutNonce(kMaxNonce, nonce);
  const std::array<uint8_t, kKeySize> zeros{};
  std::array<uint8_t, kKeySize + kTagSize> buf{};
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), &len, zeros.data(), zeros.size(), nullptr,
                                            0, nullptr, nonce, key_.data());
  // Only the first 32 bytes become the new key. The tag is dropped and the buffer is wiped. n_ is
  // not touched, so both peers must rekey at the same nonce.
  key_ = SecretBytes(buf.data(), kKeySize);
  sodium_memzero(buf.data(), buf.size());
  return {};
}

// ---- SymmetricState ----

Result<SymmetricState> SymmetricState::Initialize(std::string_view protocolName) {
  SymmetricState ss;
  const Span name(reinterpret_cast<const uint8_t*>(protocolName.data()), protocolName.size());
  // A name of 32 bytes or fewer is copied into the zeroed h_ and padded with zeros. Longer names
  // are hashed. kProtocolName has 33 characters, so it is hashed.
  if (name.size() <= kHashSize) {
    std::copy(name.begin(), name.end(), ss.h_.begin());
  } else if (Error e = Hash({name}, ss.h_)) {
    return e;
  }
  // The chaining key starts equal to the initial hash.
  ss.ck_ = SecretBytes(ss.h_.data(), ss.h_.size());
  return ss;
}

Error SymmetricState::MixKey(std::span<const uint8_t> ikm) {
  Secret32 ck;
  Secret32 k;
  // The new ck and k are built in temporaries first. If any step fails, ck_ and cs_ keep their old
  // values.
  if (Error e = Hkdf2(Span(ck_.data(), ck_.size()), ikm, ck, k)) return e;
  auto cs = CipherState::WithKey(k.span());
  if (!cs.ok()) return cs.error();
  ck_ = SecretBytes(ck.b.data(), ck.b.size());
  // Replacing cs_ also resets its nonce to 0, because each MixKey gives a fresh key.
  cs_ = std::move(cs).value();
  return {};
}

Error SymmetricState::MixHash(std::span<const uint8_t> data) {
  std::array<uint8_t, kHashSize> next{};
  // The hash is built in next, so h_ stays unchanged if hashing fails.
  if (Error e = Hash({Span(h_.data(), h_.size()), data}, next)) return e;
  h_ = next;
  return {};
}

Result<Bytes> SymmetricState::EncryptAndHash(std::span<const uint8_t> plaintext) {
  // The current h_ is the associated data, which binds this ciphertext to every token hashed so
  // far. Before any key exists, the "ciphertext" is the plaintext, and that is what gets hashed.
  auto ct = cs_.EncryptWithAd(h_, plaintext);
  if (!ct.ok()) return ct.error();
  if (Error e = MixHash(*ct)) return e;
  return ct;
}

Result<Bytes> SymmetricState::DecryptAndHash(std::span<const uint8_t> ciphertext) {
  auto pt = cs_.DecryptWithAd(h_, ciphertext);
  if (!pt.ok()) return pt.error();
  // The received ciphertext is hashed, not the plaintext. This matches what the writer hashed in
  // EncryptAndHash, so both transcripts stay equal.
  if (Error e = MixHash(ciphertext)) return e;
  return pt;
}

Result<std::pair<CipherState, CipherState>> SymmetricState::Split() const {
  Secret32 k1;
  Secret32 k2;
  // The empty ikm yields k1 for the initiator-to-responder direction and k2 for the reverse. Both
  // sides get the same pair, and HandshakeState::Split orders them by role.
  if (Error e = Hkdf2(Span(ck_.data(), ck_.size()), {}, k1, k2)) return e;
  auto c1 = CipherState::WithKey(k1.span());
  auto c2 = CipherState::WithKey(k2.span());
  if (!c1.ok()) return c1.error();
  if (!c2.ok()) return c2.error();
  return std::make_pair(std::move(c1).value(), std::move(c2).value());
}

// ---- HandshakeState ----

HandshakeState::HandshakeState(Role role, SymmetricState ss, KeyPair s, Bytes rs,
                               std::optional<SecretBytes> fixedEphemeral)
    : role_(role),
      ss_(std::move(ss)),
      s_(std::move(s)),
      rs_(std::move(rs)),
      fixedEphemeral_(std::move(fixedEphemeral)) {}

Result<HandshakeState> HandshakeState::Create(HandshakeConfig cfg) {
  if (Error e = InitSodium()) return e;
  // The checks match the IK pattern: the initiator must hold the responder's 32-byte key, and the
  // responder must not be given one.
  if (!cfg.localStatic) return kBadKey;
  // IK: the initiator knows the responder's key beforehand; the responder learns the
  // initiator's from message 1.
  if (cfg.role == Role::kInitiator && cfg.remoteStatic.size() != kKeySize) return kBadKey;
  if (cfg.role == Role::kResponder && !cfg.remoteStatic.empty()) return kBadKey;
  if (cfg.fixedEphemeral && cfg.fixedEphemeral->size() != kKeySize) return kBadKey;

  auto ss = SymmetricState::Initialize(kProtocolName);
  if (!ss.ok()) return ss.error();
  // The prologue is hashed first. If the two sides use different prologues, their hashes differ
  // and message 1 fails to decrypt.
  if (Error e = ss->MixHash(cfg.prologue)) return e;
  // The pre-message: the responder's static key.
  const Bytes& responderStatic =
      cfg.role == Role::kInitiator ? cfg.remoteStatic : cfg.localStatic->pub();
  // Both sides hash the same key here: the initiator its configured remote key, the responder its
  // own public key. A wrong remote key on the initiator therefore shows up as kDecryptFailed on
  // the responder.
  if (Error e = ss->MixHash(responderStatic)) return e;

  return HandshakeState(cfg.role, std::move(ss).value(), std::move(*cfg.localStatic),
                        std::move(cfg.remoteStatic), std::move(cfg.fixedEphemeral));
}

// Ephemeral material is dropped on failure. Since Write, Read and Split check step_, every later
// call returns kHandshakeState.
Error HandshakeState::Fail(Error err) {
  step_ = Step::kFailed;
  e_.reset();
  fixedEphemeral_.reset();
  return err;
}

Error HandshakeState::MakeEphemeral() {
  auto e = fixedEphemeral_ ? KeyPair::FromPrivate(Span(fixedEphemeral_->data(), fixedEphemeral_->size()))
                           : KeyPair::Generate();
  // The fixed key is cleared before the result is checked, so it is spent by its first use even
  // when key derivation fails.
  fixedEphemeral_.reset();
  if (!e.ok()) return e.error();
  e_ = std::move(e).value();
  return {};
}

Error HandshakeState::MixDH(const SecretBytes& priv, std::span<const uint8_t> pub) {
  Secret32 shared;
  // The shared secret is wiped when shared goes out of scope. A low-order peer key ends here as
  // kBadKey.
  if (Error e = DH(priv, pub, shared)) return e;
  return ss_.MixKey(shared.span());
}

Result<Bytes> HandshakeState::WriteMessage(std::span<const uint8_t> payload) {
  if (step_ == Step::kFailed) return kHandshakeState;
  Bytes out;
  Error err;
  // Only the initiator writes message 1 and only the responder writes message 2. Every other
  // combination is out of order, and even that marks the state failed through Fail.
  if (step_ == Step::kMessage1 && role_ == Role::kInitiator) {
    err = WriteMessage1(payload, out);
  } else if (step_ == Step::kMessage2 && role_ == Role::kResponder) {
    err = WriteMessage2(payload, out);
  } else {
    err = kHandshakeState;
  }
  if (err) return Fail(err);
  return out;
}

// This mirrors WriteMessage. A message that does not fit the current step also counts as a failure
// and disables the state.
Result<Bytes> HandshakeState::ReadMessage(std::span<const uint8_t> message) {
  if (step_ == Step::kFailed) return kHandshakeState;
  Bytes payload;
  Error err;
  if (step_ == Step::kMessage1 && role_ == Role::kResponder) {
    err = ReadMessage1(message, payload);
  } else if (step_ == Step::kMessage2 && role_ == Role::kInitiator) {
    err = ReadMessage2(message, payload);
  } else {
    err = kHandshakeState;
  }
  if (err) return Fail(err);
  return payload;
}

Error HandshakeState::WriteMessage1(std::span<const uint8_t> payload, Bytes& out) {
  // The size limit is checked before an ephemeral is made. Example: the largest payload is 65535 -
  // 96 = 65439 bytes, giving a message of exactly 65535 bytes.
  if (payload.size() > kMaxHandshakeMessage - kMessage1Overhead) return kMessageTooLong;
  if (Error e = MakeEphemeral()) return e;
  out.reserve(kMessage1Overhead + payload.size());
  Append(out, e_->pub());
  // The order is e, es, s, ss, then payload. Each DH changes the key used by the next
  // EncryptAndHash, so the reader must run the same sequence.
  if (Error e = ss_.MixHash(e_->pub())) return e;
  if (Error e = MixDH(e_->priv(), rs_)) return e;  // es
  // es has set a key, so the static public key goes out as 32 + 16 bytes.
  auto encStatic = ss_.EncryptAndHash(s_.pub());
  if (!encStatic.ok()) return encStatic.error();
  Append(out, *encStatic);
  if (Error e = MixDH(s_.priv(), rs_)) return e;  // ss
  auto encPayload = ss_.EncryptAndHash(payload);
  if (!encPayload.ok()) return encPayload.error();
  Append(out, *encPayload);
  // The initiator waits for message 2 next. Its e_ is kept because ReadMessage2 needs the
  // ephemeral private key for ee.
  step_ = Step::kMessage2;
  return {};
}

Error HandshakeState::ReadMessage1(std::span<const uint8_t> message, Bytes& payload) {
  if (message.size() > kMaxHandshakeMessage) return kMessageTooLong;
  if (message.size() < kMessage1Overhead) return kMessageTooShort;
  // The layout is re at bytes 0-31, the encrypted static key at 32-79, and the payload with its
  // tag from byte 80 on. The payload part is at least 16 bytes because of the size check above.
  const Span re = message.subspan(0, kKeySize);
  const Span encStatic = message.subspan(kKeySize, kKeySize + kTagSize);
  const Span encPayload = message.subspan(kKeySize + kKeySize + kTagSize);
  // re_ is stored before any check on it. A zero key is refused by the DH that follows, and re_ is
  // kept for ee in WriteMessage2.
  re_.assign(re.begin(), re.end());
  if (Error e = ss_.MixHash(re)) return e;
  if (Error e = MixDH(s_.priv(), re_)) return e;  // es
  auto rs = ss_.DecryptAndHash(encStatic);
  if (!rs.ok()) return rs.error();
  // The decrypted key is always 32 bytes, because 48 bytes minus the 16-byte tag leaves 32. It is
  // used for ss before being stored.
  if (Error e = MixDH(s_.priv(), *rs)) return e;  // ss
  auto pt = ss_.DecryptAndHash(encPayload);
  if (!pt.ok()) return pt.error();
  // Only a fully authenticated message 1 makes the initiator's key known.
  rs_ = std::move(*rs);
  payload = std::move(*pt);
  step_ = Step::kMessage2;
  return {};
}

Error HandshakeState::WriteMessage2(std::span<const uint8_t> payload, Bytes& out) {
  if (payload.size() > kMaxHandshakeMessage - kMessage2Overhead) return kMessageTooLong;
  // The responder's ephemeral is created only now, after message 1 was read.
  if (Error e = MakeEphemeral()) return e;
  out.reserve(kMessage2Overhead + payload.size());
  Append(out, e_->pub());
  if (Error e = ss_.MixHash(e_->pub())) return e;
  // ee uses the initiator's ephemeral from message 1. se uses the initiator's static key that
  // ReadMessage1 authenticated.
  if (Error e = MixDH(e_->priv(), re_)) return e;  // ee
  if (Error e = MixDH(e_->priv(), rs_)) return e;  // se
  auto encPayload = ss_.EncryptAndHash(payload);
  if (!encPayload.ok()) return encPayload.error();
  Append(out, *encPayload);
  // The ephemeral private key is no longer needed after these two DHs, so it is dropped.
  e_.reset();
  step_ = Step::kDone;
  return {};
}

Error HandshakeState::ReadMessage2(std::span<const uint8_t> message, Bytes& payload) {
  if (message.size() > kMaxHandshakeMessage) return kMessageTooLong;
  if (message.size() < kMessage2Overhead) return kMessageTooShort;
  // Message 2 is re (32 bytes), then the encrypted payload, which includes at least its 16-byte
  // tag.
  const Span re = message.subspan(0, kKeySize);
  re_.assign(re.begin(), re.end());
  if (Error e = ss_.MixHash(re)) return e;
  // e_ is set here because step_ can only be kMessage2 on the initiator after WriteMessage1
  // succeeded.
  if (Error e = MixDH(e_->priv(), re_)) return e;  // ee
  // The initiator's static private key with the responder's ephemeral gives the same result as the
  // responder's se.
  if (Error e = MixDH(s_.priv(), re_)) return e;   // se
  auto pt = ss_.DecryptAndHash(message.subspan(kKeySize));
  if (!pt.ok()) return pt.error();
  payload = std::move(*pt);
  e_.reset();
  step_ = Step::kDone;
  return {};
}

Bytes HandshakeState::RemoteStatic() const {
  // A failed state hides even a key that was known before the failure.
  if (step_ == Step::kFailed) return {};
  return rs_;
}

// This is not gated by step_, so it returns the running hash at any stage.
Bytes HandshakeState::HandshakeHash() const { return Bytes(ss_.h().begin(), ss_.h().end()); }

Result<TransportCiphers> HandshakeState::Split() {
  if (step_ != Step::kDone) return kHandshakeState;
  auto pair = ss_.Split();
  // kSplit makes a second Split fail with kHandshakeState, so the transport keys are handed out
  // only once.
  if (!pair.ok()) return Fail(pair.error());
  step_ = Step::kSplit;
  auto& [i2r, r2i] = *pair;
  // The initiator sends with the first cipher and the responder receives with it. For the
  // responder the pair is swapped.
  if (role_ == Role::kInitiator) return TransportCiphers{std::move(i2r), std::move(r2i)};
  return TransportCiphers{std::move(r2i), std::move(i2r)};
}

}  // namespace qmh::securechan
