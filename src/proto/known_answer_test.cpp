// The shared known-answer vectors (made by an independent implementation of the
// phone's side): every value must come out byte for byte.
#include <gtest/gtest.h>

#include "proto/cpace.h"
#include "proto/kdf.h"
#include "proto/pake.h"
#include "proto/proto.h"
#include "proto/qr.h"
#include "proto/secrets.h"
#include "proto/testing.h"

namespace qmh::proto {
namespace {

using core::Bytes;
using core::Json;
using testing::H;
using testing::LoadVectors;
using testing::ToHex;

// Reads a string field. S, HB and U keep each value check below to one line.
std::string S(const Json& j, const char* key) { return j.at(key).get<std::string>(); }
Bytes HB(const Json& j, const char* key) { return H(S(j, key)); }
// The UUID parse result is taken with .value() directly, so every UUID in the vector file is
// expected to parse.
core::UUID U(const Json& j, const char* key) { return core::UUID::Parse(S(j, key)).value(); }

TEST(KnownAnswer, SigMsg) {
  // The document must outlive the loop over its cases.
  const Json doc = LoadVectors("sigmsg");
  for (const auto& c : doc.at("cases")) {
    std::vector<Bytes> parts;
    for (const auto& p : c.at("parts")) parts.push_back(H(p.get<std::string>()));
    // Each case's parts go through the vector overload of SigMsg. The whole case is dumped on
    // failure, so the broken one can be found.
    EXPECT_EQ(ToHex(SigMsg(S(c, "label"), parts)), S(c, "msg")) << c.dump();
  }
}

TEST(KnownAnswer, B64Url) {
  const Json doc = LoadVectors("b64url");
  for (const auto& c : doc.at("valid")) {
    // Each valid case is checked both ways: the bytes must encode to the text, and the text must
    // decode back to the same bytes.
    EXPECT_EQ(B64(HB(c, "bytes")), S(c, "text"));
    auto d = UnB64(S(c, "text"));
    ASSERT_TRUE(d.ok()) << S(c, "text");
    EXPECT_EQ(ToHex(*d), S(c, "bytes"));
  }
  // Every invalid text must be refused, and the case's why field is printed when one is accepted.
  for (const auto& c : doc.at("invalid")) EXPECT_FALSE(UnB64(S(c, "text")).ok()) << S(c, "why");
}

TEST(KnownAnswer, TransferPrologue) {
  // The document must outlive the loop over its cases.
  const Json doc = LoadVectors("transfer_prologue");
  for (const auto& c : doc.at("cases")) {
    // The arguments follow TransferPrologue's order: the link, then the computer's key, then the
    // phone's.
    EXPECT_EQ(ToHex(TransferPrologue(U(c, "link_id"), HB(c, "pc_sign_pub"), HB(c, "phone_sign_pub"))),
              S(c, "prologue"));
  }
}

TEST(KnownAnswer, PasswordSecret) {
  const Json doc = LoadVectors("password_secret");
  // The label in the file must equal the constant the code uses, so the vectors and the build
  // agree before any secret is compared.
  EXPECT_EQ(S(doc, "salt_label"), kPasswordSaltLabel);
  for (const auto& c : doc.at("cases")) {
    const std::string pw = S(c, "password");
    // Checks that the password's bytes as read are the UTF-8 bytes the vectors were made from. A
    // later secret mismatch then cannot come from the text's encoding.
    EXPECT_EQ(ToHex(Bytes(pw.begin(), pw.end())), S(c, "password_utf8"));
    // The salt is checked on its own, because PasswordSecret takes the device ID and builds the
    // salt inside.
    EXPECT_EQ(ToHex(PasswordSalt(U(c, "device_id"))), S(c, "salt"));
    auto r = PasswordSecret(pw, U(c, "device_id"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ToHex(*r), S(c, "secret")) << pw;
  }
}

TEST(KnownAnswer, ClaimKeyAndPakePassword) {
  // The document must outlive the loop over its cases.
  const Json doc = LoadVectors("claim_key");
  for (const auto& c : doc.at("cases")) {
    // One QR secret yields three checked values: the claim key, the claim key's SHA-256 (in hex
    // and in Base64url), and, together with the password secret, the PAKE password.
    auto ck = ClaimKey(HB(c, "qr_secret"));
    ASSERT_TRUE(ck.ok());
    EXPECT_EQ(ToHex(*ck), S(c, "claim_key"));
    auto hash = Sha256(View(*ck));
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(ToHex(*hash), S(c, "secret_hash"));
    EXPECT_EQ(B64(*hash), S(c, "secret_hash_b64"));
    auto pp = PakePassword(HB(c, "password_secret"), HB(c, "qr_secret"));
    ASSERT_TRUE(pp.ok());
    EXPECT_EQ(ToHex(*pp), S(c, "pake_password"));
  }
}

TEST(KnownAnswer, QRText) {
  // The document must outlive the loop over its cases.
  const Json doc = LoadVectors("qr_text");
  for (const auto& c : doc.at("cases")) {
    // The QR is built from the case's fields, and its text must match exactly, including key order
    // and escaping.
    QR q{S(c, "origin"), U(c, "pairing_id"), U(c, "device_id"), HB(c, "secret"), HB(c, "pc_sign_pub")};
    EXPECT_EQ(q.String(), S(c, "text"));
    // Appending a path to the origin and reducing it again must give back the same origin, so the
    // file's origins are already in reduced form.
    EXPECT_EQ(ServiceOrigin(S(c, "origin") + "/v1/"), S(c, "origin"));
  }
}

// The CPace scenario with the file's fixed randomness, value by value.
class CPaceVectors : public ::testing::Test {
 protected:
  // Loads the CPace inputs before each test. The file's fixed random bytes make every intermediate
  // value reproducible.
  void SetUp() override {
    doc_ = LoadVectors("cpace");
    const Json& in = doc_.at("inputs");
    ctx_ = PakeContext{HB(in, "phone_sign_pub"), HB(in, "pc_sign_pub"), U(in, "pairing_id"), U(in, "link_id")};
    password_ = HB(in, "password");
    salt_ = HB(in, "salt");
    yaRandom_ = HB(in, "ya_random");
    ybRandom_ = HB(in, "yb_random");
    // These fatal checks stop the test before its body if the file's sizes are wrong. That keeps
    // the fixed-size spans below within their vectors.
    ASSERT_EQ(salt_.size(), cpace::kSaltSize);
    ASSERT_EQ(yaRandom_.size(), cpace::kScalarRandomSize);
    ASSERT_EQ(ybRandom_.size(), cpace::kScalarRandomSize);
  }
  // Fixed-extent views over the checked vectors, in the form the deterministic Start and PCRespond
  // overloads take.
  std::span<const uint8_t, 16> Salt() const { return std::span<const uint8_t, 16>(salt_.data(), 16); }
  std::span<const uint8_t, 64> YaRandom() const { return std::span<const uint8_t, 64>(yaRandom_.data(), 64); }
  std::span<const uint8_t, 64> YbRandom() const { return std::span<const uint8_t, 64>(ybRandom_.data(), 64); }
  // Reads a top-level string of the vector document, where the expected values are kept.
  std::string V(const char* key) const { return S(doc_, key); }

  Json doc_;
  PakeContext ctx_;
  Bytes password_, salt_, yaRandom_, ybRandom_;
};

TEST_F(CPaceVectors, BuildingBlocks) {
  // Steps through CPace one value at a time, so a mismatch points at the first wrong value rather
  // than only at the final key.
  const cpace::Info info = ctx_.info();
  EXPECT_EQ(info.partyA, V("party_a_id"));
  EXPECT_EQ(info.partyB, V("party_b_id"));
  EXPECT_EQ(ToHex(info.ad), V("ad"));
  auto ci = cpace::ContextString(info);
  ASSERT_TRUE(ci.ok());
  EXPECT_EQ(ToHex(*ci), V("ci"));
  // The generator depends on the password, the salt and the context string checked just above.
  auto g = cpace::Generator(password_, salt_, *ci);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(ToHex(*g), V("g"));
  // Scalars come only from the given 64 random bytes, so both must match the file exactly.
  const auto ya = cpace::ScalarFromRandom(YaRandom());
  const auto yb = cpace::ScalarFromRandom(YbRandom());
  EXPECT_EQ(ToHex(ya), V("ya"));
  EXPECT_EQ(ToHex(yb), V("yb"));
  const Bytes a = H(V("A"));
  // K = yb·Ya, Ya being the element after the 16-byte salt.
  auto k = cpace::ScalarMult(View(yb), std::span<const uint8_t>(a).subspan(cpace::kSaltSize));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(ToHex(*k), V("K"));
  // The session key takes the phone's message A (salt included), the computer's message B, and the
  // shared point K.
  auto sk = cpace::SessionKey(a, H(V("B")), View(*k));
  ASSERT_TRUE(sk.ok());
  EXPECT_EQ(ToHex(*sk), V("session_key"));
  auto ck = ConfirmKey(View(*sk));
  ASSERT_TRUE(ck.ok());
  EXPECT_EQ(ToHex(*ck), V("confirm_key"));
  // Both role messages are compared as plain bytes, before any MAC is taken over them.
  EXPECT_EQ(ToHex(ConfirmMessage(kRolePC, ctx_)), V("confirm_msg_pc"));
  EXPECT_EQ(ToHex(ConfirmMessage(kRolePhone, ctx_)), V("confirm_msg_phone"));
}

TEST_F(CPaceVectors, PhoneAndComputer) {
  // The same scenario run through the public API: with the same salt and randomness it must
  // reproduce A, B, the session key and both confirmations.
  auto phone = PhonePake::Start(password_, ctx_, Salt(), YaRandom());
  ASSERT_TRUE(phone.ok()) << phone.error().text();
  EXPECT_EQ(ToHex(phone->A()), V("A"));
  auto pc = PCRespond(password_, phone->A(), ctx_, YbRandom());
  ASSERT_TRUE(pc.ok()) << pc.error().text();
  EXPECT_EQ(ToHex(pc->B), V("B"));
  EXPECT_EQ(ToHex(pc->pake.key), V("session_key"));
  EXPECT_EQ(ToHex(pc->confirm), V("confirm_pc"));
  // Finish checks the computer's confirmation itself, so success here means confirm_pc was
  // accepted.
  auto s = phone->Finish(pc->B, pc->confirm);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(ToHex(s->key), V("session_key"));
  EXPECT_EQ(ToHex(s->confirm), V("confirm_phone"));

  // The step payloads carry the same values in Base64url.
  const Json& steps = doc_.at("pake_messages");
  // Three steps: the phone's a, then the computer's b with its confirmation c, then the phone's
  // confirmation c.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(B64(phone->A()), S(steps[0], "a"));
  EXPECT_EQ(B64(pc->B), S(steps[1], "b"));
  EXPECT_EQ(B64(pc->confirm), S(steps[1], "c"));
  EXPECT_EQ(B64(s->confirm), S(steps[2], "c"));

  // Each listed confirmation must be accepted or refused by the computer exactly as the file's
  // expected flag says.
  for (const auto& v : doc_.at("pc_verify")) {
    EXPECT_EQ(pc->pake.PCVerify(HB(v, "c")), v.at("expected").get<bool>()) << S(v, "c");
  }
}

TEST_F(CPaceVectors, NegativeMessagesA) {
  // Every malformed A in the file must be refused with an error. The case name is printed when one
  // is accepted.
  for (const auto& n : doc_.at("negative")) {
    auto r = PCRespond(password_, HB(n, "A"), ctx_, YbRandom());
    EXPECT_FALSE(r.ok()) << S(n, "name");
  }
}

}  // namespace
}  // namespace qmh::proto
