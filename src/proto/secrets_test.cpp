/*
 * Tests the pairing secret derivations: that each Argon2 input changes the result and equal inputs
 * repeat it, that an empty password still derives, that the HKDF functions accept only 32-byte
 * inputs, and that the claim key differs from the QR secret. Secret wraps PasswordSecret and
 * returns the result as hex text.
 */
#include "proto/secrets.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using core::Bytes;
using testing::ToHex;

core::UUID Id(const char* text) { return core::UUID::Parse(text).value(); }

// On failure the error is recorded and "" is returned, so the caller's comparisons still run.
std::string Secret(std::string_view password, const core::UUID& id) {
  auto r = PasswordSecret(password, id);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? ToHex(*r) : "";
}

// One Argon2 run costs 64 MiB and a fraction of a second: a few runs cover the inputs
// that must change the result.
TEST(PasswordSecret, EachInputChangesTheSecret) {
  const auto d1 = Id("99d23e64-dbe3-4e07-9d8b-eb14031463d3");
  const auto d2 = Id("99d23e64-dbe3-4e07-9d8b-eb14031463d4");
  const std::string base = Secret("hasło 1", d1);
  // 64 hex characters are the 32 bytes of kSecretSize.
  ASSERT_EQ(base.size(), 64u);
  EXPECT_NE(base, Secret("hasło 1", d2)) << "device id must be in the salt";
  EXPECT_NE(base, Secret("hasło 1 ", d1)) << "no trimming";
  // The same inputs give the same secret, so the differences checked above come from the inputs
  // and not from randomness.
  EXPECT_EQ(base, Secret("hasło 1", d1));
}

TEST(PasswordSecret, EmptyPasswordStillDerives) {
  EXPECT_EQ(Secret("", Id("99d23e64-dbe3-4e07-9d8b-eb14031463d3")).size(), 64u);
}

struct LengthCase {
  std::string name;
  std::size_t pwSecret, qrSecret;
  bool ok;
};

class SecretLengthTest : public ::testing::TestWithParam<LengthCase> {};

// ClaimKey sees only the QR secret, so its expectation ignores the password size; the
// EmptyPassword row still succeeds for ClaimKey.
TEST_P(SecretLengthTest, OnlyThirtyTwoByteSecrets) {
  const auto& c = GetParam();
  const Bytes pw(c.pwSecret, 1), qr(c.qrSecret, 2);
  EXPECT_EQ(PakePassword(pw, qr).ok(), c.ok);
  EXPECT_EQ(ClaimKey(qr).ok(), c.qrSecret == kSecretSize);
}

INSTANTIATE_TEST_SUITE_P(All, SecretLengthTest,
                         ::testing::Values(LengthCase{"Both32", 32, 32, true}, LengthCase{"EmptyQR", 32, 0, false},
                                           LengthCase{"ShortQR", 32, 31, false}, LengthCase{"LongQR", 32, 33, false},
                                           LengthCase{"EmptyPassword", 0, 32, false},
                                           LengthCase{"LongPassword", 64, 32, false}),
                         [](const auto& tp) { return tp.param.name; });

TEST(PakePassword, OneBitOfTheQRSecretChangesIt) {
  const Bytes pw(32, 0x5a);
  Bytes qr(32, 0x33);
  auto a = PakePassword(pw, qr);
  // Flips the lowest bit of the last byte.
  qr[31] ^= 1;
  auto b = PakePassword(pw, qr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(ToHex(*a), ToHex(*b));
}

TEST(ClaimKey, DiffersFromPakePasswordInputs) {
  // The claim key goes (hashed) to the service: it must not be the secret itself.
  const Bytes qr(32, 0x33);
  auto k = ClaimKey(qr);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->size(), 32u);
  EXPECT_NE(ToHex(*k), ToHex(qr));
}

}  // namespace
}  // namespace qmh::proto
