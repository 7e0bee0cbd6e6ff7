/*
 * Checks the kdf wrappers against fixed known answers and at the edges of their inputs, using the
 * hex helpers from proto/testing.h to build inputs and compare outputs.
 */
#include "proto/kdf.h"

#include <gtest/gtest.h>

#include "proto/testing.h"

namespace qmh::proto {
namespace {

using testing::PrintTo;
using core::Bytes;
using testing::H;
using testing::ToHex;

struct HkdfCase {
  std::string name;
  std::string ikm, salt, info;
  std::size_t len;
  std::string okm;
};

class HkdfTest : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfTest, KnownAnswer) {
  const auto& c = GetParam();
  // Empty hex strings become empty spans, which exercises the path that omits salt and info.
  auto r = HkdfSha256(H(c.ikm), H(c.salt), H(c.info), c.len);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ToHex(*r), c.okm);
}

// RFC 5869 appendix A, cases 1 and 3 (case 3: no salt, no info).
INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfTest,
    ::testing::Values(
        HkdfCase{"Case1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
                 "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"Case3NoSalt", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}),
    [](const auto& tp) { return tp.param.name; });

// 8160 is the largest accepted length. Zero and one byte more must both come back as errors.
TEST(Hkdf, RefusesImpossibleLengthsAsErrors) {
  const Bytes ikm(32, 1);
  EXPECT_FALSE(HkdfSha256(ikm, {}, {}, 0).ok());
  EXPECT_FALSE(HkdfSha256(ikm, {}, {}, 255 * 32 + 1).ok());
  EXPECT_TRUE(HkdfSha256(ikm, {}, {}, 255 * 32).ok());
}

TEST(Hmac, Rfc4231Case2) {
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  auto r = HmacSha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                      {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToHex(*r), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hmac, EmptyKeyAndMessage) {
  // An empty key goes through the one-byte placeholder branch in HmacSha256.
  auto r = HmacSha256({}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToHex(*r), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sha256, Abc) {
  // A three-byte input run through the fixed 32-byte digest path, including its output-length
  // check.
  auto r = Sha256(Bytes{'a', 'b', 'c'});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToHex(*r), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qmh::proto
