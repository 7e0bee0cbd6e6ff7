/*
 * Tests keys.cpp against libsodium directly. Each test makes fresh random keys and checks
 * signatures with crypto_sign_verify_detached rather than through Sign, so a fault in Sign cannot
 * hide itself. Tables of bad keys, tampered members and malformed nonces must all be refused, and
 * the fixed sizes of encoded texts and signed messages are pinned down.
 */
#include "cloud/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "proto/proto.h"

namespace qmh::cloud {
namespace {

// priv uses libsodium's seed-then-public layout, which matches kSignPrivSize. The X25519 private
// scalar is random and thrown away once dhPub is derived.
struct TestKeys {
  core::Bytes priv = core::Bytes(crypto_sign_SECRETKEYBYTES);
  core::Bytes pub = core::Bytes(crypto_sign_PUBLICKEYBYTES);
  core::Bytes dhPub = core::Bytes(crypto_scalarmult_BYTES);
  TestKeys() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), priv.data());
    core::Bytes dhPriv(crypto_scalarmult_SCALARBYTES);
    randombytes_buf(dhPriv.data(), dhPriv.size());
    crypto_scalarmult_base(dhPub.data(), dhPriv.data());
  }
};

// The length is checked before verifying, so a short decoded signature returns false instead of
// being read past its end.
bool Verifies(const core::Bytes& pub, const core::Bytes& msg, const std::string& sigB64) {
  auto sig = proto::UnB64(sigB64);
  return sig.ok() && sig->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), pub.data()) == 0;
}

const core::UUID kDevice = *core::UUID::Parse("99d23e64-dbe3-4e07-9d8b-eb14031463d3");
const core::UUID kLink = *core::UUID::Parse("d0ba84e3-d1ed-4921-88d2-7808e9f1b9df");
const core::UUID kPairing = *core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329");

TEST(Keys, WireCarriesVerifiableKeys) {
  TestKeys k;
  Keys keys{core::SecretBytes(k.priv), k.dhPub};
  EXPECT_EQ(keys.SignPub(), k.pub);
  auto w = keys.wire();
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_EQ(w->size(), 3u);
  const std::string sp = w->at("sign_pub"), dp = w->at("dh_pub"), sig = w->at("dh_sig");
  // Unpadded Base64url: 32 bytes give 43 characters and 64 bytes give 86. DHSigMsg adds 14 bytes
  // to the 32-byte key.
  EXPECT_EQ(sp.size(), 43u);
  EXPECT_EQ(dp.size(), 43u);
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(DHSigMsg(k.dhPub).size(), 46u);
  EXPECT_TRUE(Verifies(k.pub, DHSigMsg(k.dhPub), sig));
  auto checked = VerifyWireKeys(sp, dp, sig);
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_EQ(checked->signPub, k.pub);
  EXPECT_EQ(checked->dhPub, k.dhPub);
}

TEST(Keys, UnusableKeysAreRefused) {
  TestKeys k;
  core::Bytes mismatched = k.priv;
  // Byte 40 lies in the public half, bytes 32 to 63.
  mismatched[40] ^= 1;  // public half no longer that of the seed
  struct Case {
    const char* name;
    core::Bytes priv;
    core::Bytes dhPub;
  };
  const Case cases[] = {
      {"mismatched public half", mismatched, k.dhPub},
      {"short private key", core::Bytes(k.priv.begin(), k.priv.begin() + 32), k.dhPub},
      {"short X25519 key", k.priv, core::Bytes(k.dhPub.begin(), k.dhPub.end() - 1)},
  };
  for (const auto& c : cases) {
    Keys keys{core::SecretBytes(c.priv), c.dhPub};
    EXPECT_FALSE(keys.wire().ok()) << c.name;
  }
  // Sign itself refuses the mismatched key, not only wire.
  EXPECT_FALSE(Sign(mismatched, core::Bytes{1, 2, 3}).ok());
}

TEST(Keys, VerifyWireKeysRefusesTamperedOrMisSized) {
  TestKeys k, other;
  auto w = *Keys{core::SecretBytes(k.priv), k.dhPub}.wire();
  auto w2 = *Keys{core::SecretBytes(other.priv), other.dhPub}.wire();
  const std::string sp = w["sign_pub"], dp = w["dh_pub"], sig = w["dh_sig"];
  // A genuine signature over a 31-byte key, so in that case only the size check can refuse.
  auto shortSig = Sign(k.priv, DHSigMsg(core::Bytes(k.dhPub.begin(), k.dhPub.end() - 1)));
  struct Case {
    const char* name;
    std::string sp, dp, sig;
  };
  const Case cases[] = {
      {"other dh_pub", sp, w2["dh_pub"], sig},
      {"other signer", w2["sign_pub"], dp, sig},
      {"31-byte dh_pub, valid signature", sp, proto::B64(core::Bytes(k.dhPub.begin(), k.dhPub.end() - 1)),
       proto::B64(*shortSig)},
      {"padded sign_pub", sp + "=", dp, sig},
      {"signature over the bare key", sp, dp, proto::B64(*Sign(k.priv, k.dhPub))},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyWireKeys(c.sp, c.dp, c.sig).ok()) << c.name;
}

TEST(Challenges, SignaturesCoverTheDocumentedMessage) {
  TestKeys k;
  // 17 bytes is not a multiple of 3, so its encoding ends on a partial group.
  const core::Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const std::string nonceText = proto::B64(nonce);
  // The auth message is 16 id bytes plus 20 bytes of framing. The approve message is 16 + 16 + 32
  // = 64 bytes of ids and key plus 31 bytes of framing.
  EXPECT_EQ(AuthSigMsg(kDevice, nonce).size(), 36u + nonce.size());
  EXPECT_EQ(ApproveSigMsg(kLink, kPairing, k.pub, nonce).size(), 95u + nonce.size());

  auto tok = TokenRequestBody(k.priv, kDevice, nonceText);
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(tok->size(), 3u);
  EXPECT_EQ(tok->at("device_id"), kDevice.String());
  EXPECT_EQ(tok->at("nonce"), nonceText);
  EXPECT_TRUE(Verifies(k.pub, AuthSigMsg(kDevice, nonce), tok->at("sig")));

  TestKeys phone;
  auto ap = ApproveRequestBody(k.priv, kLink, kPairing, phone.pub, nonceText);
  ASSERT_TRUE(ap.ok()) << ap.error().text();
  EXPECT_EQ(ap->size(), 2u);
  EXPECT_EQ(ap->at("nonce"), nonceText);
  EXPECT_TRUE(Verifies(k.pub, ApproveSigMsg(kLink, kPairing, phone.pub, nonce), ap->at("sig")));
  // Identifiers in the wrong order would make another message.
  EXPECT_FALSE(Verifies(k.pub, ApproveSigMsg(kPairing, kLink, phone.pub, nonce), ap->at("sig")));
  EXPECT_FALSE(ApproveRequestBody(k.priv, kLink, kPairing, core::Bytes(31), nonceText).ok());
}

TEST(Challenges, NonStrictNoncesAreRefused) {
  TestKeys k;
  // Each text breaks strict unpadded Base64url in its own way: padding, non-zero trailing bits, a
  // stray '=', characters of the standard alphabet, a space, and a length no byte count can give.
  const char* nonces[] = {"hw==", "AAB", "AAAA=", "a+b/", "AA AA", "A"};
  for (const char* n : nonces) {
    EXPECT_FALSE(TokenRequestBody(k.priv, kDevice, n).ok()) << n;
    EXPECT_FALSE(ApproveRequestBody(k.priv, kLink, kPairing, k.pub, n).ok()) << n;
  }
}

}  // namespace
}  // namespace qmh::cloud
