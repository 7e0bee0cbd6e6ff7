/*
 * Runs a CPace exchange over ristretto255, using libsodium for group arithmetic and the kdf
 * helpers for HKDF and HMAC. ContextString length-prefixes the party names and associated data.
 * Generator hashes the password, salt and that string to a group element. ScalarFromRandom and
 * ScalarMult turn random bytes into secret scalars and their products, and SessionKey finishes
 * with an HMAC over both messages. Initiator::Start builds message A and keeps its scalar until
 * Finish takes B, while Respond runs the whole responder side in one call. The random overloads
 * only draw bytes and pass them to the deterministic ones.
 */
#include "proto/cpace.h"

#include <sodium.h>

#include <array>

#include "proto/kdf.h"

namespace qmh::proto::cpace {

// Exported so that callers and tests can use Error::Is to tell a length fault, a rejected element
// and an oversized context apart.
const core::Error kBadLength = core::Error::New("cpace: message of the wrong length");
const core::Error kBadElement = core::Error::New("cpace: invalid group element");
const core::Error kContextTooLong = core::Error::New("cpace: context item too long");

namespace {

const core::Error kNoSodium = core::Error::New("cpace: libsodium unavailable");

// Ties the header's sizes to libsodium's. The 64-byte hash size also matches the length Generator
// asks HKDF for, so from_hash reads exactly the bytes that were derived.
static_assert(crypto_core_ristretto255_BYTES == kElementSize);
static_assert(crypto_core_ristretto255_SCALARBYTES == kScalarSize);
static_assert(crypto_core_ristretto255_NONREDUCEDSCALARBYTES == kScalarRandomSize);
static_assert(crypto_core_ristretto255_HASHBYTES == 64);

// Writes a 2-byte big-endian length and then the bytes: a 1-byte item becomes 00 01 followed by
// that byte. Items over 65535 bytes would wrap the prefix, so callers must check first.
void AppendItem(core::Bytes& out, std::span<const uint8_t> item) {
  out.push_back(static_cast<uint8_t>(item.size() >> 8));
  out.push_back(static_cast<uint8_t>(item.size()));
  out.insert(out.end(), item.begin(), item.end());
}

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Wipes a stack buffer of random bytes when it goes out of scope.
struct WipedRandom {
  std::array<uint8_t, kScalarRandomSize> bytes{};
  ~WipedRandom() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

bool SodiumReady() {
  // sodium_init is itself safe to call repeatedly; the static keeps it to one call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

core::Result<core::Bytes> ContextString(const Info& info) {
  // Every item is checked before anything is built, because AppendItem cannot express a length
  // above 65535.
  if (info.partyA.size() > kMaxItemSize || info.partyB.size() > kMaxItemSize || info.ad.size() > kMaxItemSize) {
    return kContextTooLong;
  }
  core::Bytes ci;
  // 2 + 10 is the ten-character tag with its prefix, and each later item adds its own 2-byte
  // prefix.
  ci.reserve(2 + 10 + 2 + info.partyA.size() + 2 + info.partyB.size() + 2 + info.ad.size());
  AppendItem(ci, Text("cpace-r255"));
  AppendItem(ci, Text(info.partyA));
  AppendItem(ci, Text(info.partyB));
  AppendItem(ci, info.ad);
  return ci;
}

core::Result<core::SecretBytes> Generator(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                          std::span<const uint8_t> ci) {
  if (!SodiumReady()) return kNoSodium;
  // The password is the key material, A's salt is the salt and CI is the info. Both sides reach
  // the same generator only if all three match.
  auto uniform = HkdfSha256(password, salt, ci, crypto_core_ristretto255_HASHBYTES);
  if (!uniform.ok()) return core::Error::Wrap("cpace: generator", uniform.error());
  core::SecretBytes g{std::vector<uint8_t>(kElementSize)};
  if (crypto_core_ristretto255_from_hash(g.data(), uniform->data()) != 0) {
    return core::Error::New("cpace: generator map failed");
  }
  return g;
}

// There is no error path here, because any 64 bytes reduce to a valid scalar.
core::SecretBytes ScalarFromRandom(std::span<const uint8_t, kScalarRandomSize> random) {
  core::SecretBytes s{std::vector<uint8_t>(kScalarSize)};
  crypto_core_ristretto255_scalar_reduce(s.data(), random.data());
  return s;
}

core::Result<core::SecretBytes> ScalarMult(std::span<const uint8_t> scalar, std::span<const uint8_t> element) {
  if (!SodiumReady()) return kNoSodium;
  // Sizes are checked here as well, so raw network bytes of the wrong size return kBadLength
  // before libsodium reads them.
  if (scalar.size() != kScalarSize || element.size() != kElementSize) return kBadLength;
  core::SecretBytes out{std::vector<uint8_t>(kElementSize)};
  // Refuses a non-canonical element and an identity result.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) return kBadElement;
  return out;
}

core::Result<core::SecretBytes> SessionKey(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                           std::span<const uint8_t> k) {
  // Both messages travel in the clear: the HMAC key needs no wiping.
  core::Bytes key(a.begin(), a.end());
  // The HMAC key is A || B, 48 + 32 = 80 bytes, in this order on both sides. Swapping the order
  // would give each party a different key.
  key.insert(key.end(), b.begin(), b.end());
  return HmacSha256(key, k);
}


// Draws a 16-byte salt and 64 bytes for ya, then hands them to the deterministic overload. ya's
// raw bytes are wiped when this returns.
core::Result<Initiator> Initiator::Start(std::span<const uint8_t> password, const Info& info) {
  if (!SodiumReady()) return kNoSodium;
  std::array<uint8_t, kSaltSize> salt{};
  WipedRandom ya;
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(ya.bytes.data(), ya.bytes.size());
  return Start(password, info, salt, ya.bytes);
}

core::Result<Initiator> Initiator::Start(std::span<const uint8_t> password, const Info& info,
                                         std::span<const uint8_t, kSaltSize> salt,
                                         std::span<const uint8_t, kScalarRandomSize> yaRandom) {
  auto ci = ContextString(info);
  if (!ci.ok()) return ci.error();
  auto g = Generator(password, salt, *ci);
  if (!g.ok()) return g.error();
  core::SecretBytes ya = ScalarFromRandom(yaRandom);
  // Ya = ya·G, so A is the salt followed by Ya: 16 + 32 = 48 bytes.
  auto yaG = ScalarMult(View(ya), View(*g));
  if (!yaG.ok()) return yaG.error();
  core::Bytes a(salt.begin(), salt.end());
  a.insert(a.end(), yaG->bytes().begin(), yaG->bytes().end());
  // Only the reduced scalar and message A are kept; the generator is dropped here.
  return Initiator(std::move(ya), std::move(a));
}

core::Result<core::SecretBytes> Initiator::Finish(std::span<const uint8_t> b) const {
  // B must be exactly 32 bytes. Computing K = ya·B then fails on a non-canonical B or an identity
  // product.
  if (b.size() != kMessageBSize) return kBadLength;
  auto k = ScalarMult(View(ya_), b);
  if (!k.ok()) return k.error();
  // The key is derived over A as it was sent, so an A altered in transit leaves the two keys
  // unequal.
  return SessionKey(a_, b, View(*k));
}

core::Result<Response> Respond(std::span<const uint8_t> password, std::span<const uint8_t> a, const Info& info) {
  if (!SodiumReady()) return kNoSodium;
  WipedRandom yb;
  randombytes_buf(yb.bytes.data(), yb.bytes.size());
  return Respond(password, a, info, yb.bytes);
}

core::Result<Response> Respond(std::span<const uint8_t> password, std::span<const uint8_t> a, const Info& info,
                               std::span<const uint8_t, kScalarRandomSize> ybRandom) {
  // A is salt || Ya, and anything other than 48 bytes is refused before the split below.
  if (a.size() != kMessageASize) return kBadLength;
  const auto salt = a.first(kSaltSize);
  const auto ya = a.subspan(kSaltSize);
  auto ci = ContextString(info);
  if (!ci.ok()) return ci.error();
  // The generator is rebuilt from A's salt, so the responder draws no salt of its own.
  auto g = Generator(password, salt, *ci);
  if (!g.ok()) return g.error();
  core::SecretBytes yb = ScalarFromRandom(ybRandom);
  // K first: a bad Ya must fail before anything of B exists.
  auto k = ScalarMult(View(yb), ya);
  if (!k.ok()) return k.error();
  // Yb = yb·G is the reply. Both sides then hold K = ya·yb·G.
  auto ybG = ScalarMult(View(yb), View(*g));
  if (!ybG.ok()) return ybG.error();
  core::Bytes b = ybG->bytes();
  auto key = SessionKey(a, b, View(*k));
  if (!key.ok()) return key.error();
  // The key is moved out of the Result so that Response owns it.
  return Response{std::move(b), std::move(key).value()};
}

}  // namespace qmh::proto::cpace
