/*
 * Tests the Devices store through its public calls against a manual clock: key and name checks at
 * registration, the challenge-and-signature token exchange, the one-time, expiring and capped
 * challenge nonces, token lifetimes, renaming and listing by account. The fixture builds a Devices
 * whose time comes from ManualClock, so tests move time only with Advance. Add registers a device
 * under the fixture's account, and TokenFor runs Challenge and then Token with a body signed by
 * cloud::TokenRequestBody. Each result is compared by its error code through CodeOf, with "ok" for
 * success.
 */
#include "devices.h"

#include <gtest/gtest.h>

#include <cctype>

#include "cloud/keys.h"
#include "testutil.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::TestKeys;

class DevicesTest : public ::testing::Test {
 protected:
  // clock_ is declared before devices_, so it is built first and clock_.Fn() is usable here. The
  // 15-minute token lifetime is the one TokenLifetime checks against.
  DevicesTest() : devices_(DevicesOptions{clock_.Fn(), 15min}) {}

  core::UUID Add(const TestKeys& k, const char* kind = "pc") {
    auto id = devices_.Register(account_, kind, "Laptop", k.signPub64, k.dhPub64, k.dhSig64);
    EXPECT_TRUE(id.ok()) << id.error().text();
    // On failure an empty UUID comes back so the test can go on; the EXPECT above has already
    // marked it failed.
    return id.ok() ? *id : core::UUID{};
  }
  // Challenge and signed answer for device `id` with key `k`.
  core::Result<DeviceToken> TokenFor(const core::UUID& id, const TestKeys& k) {
    auto nonce = devices_.Challenge(id.String());
    if (!nonce.ok()) return nonce.error();
    auto body = cloud::TokenRequestBody(k.signPriv, id, *nonce);
    if (!body.ok()) return body.error();
    // The nonce and signature are read back from the JSON body TokenRequestBody builds, so the
    // store sees exactly what a device would send.
    return devices_.Token(id.String(), (*body)["nonce"].get<std::string>(), (*body)["sig"].get<std::string>());
  }

  ManualClock clock_;
  Devices devices_;
  core::UUID account_ = core::UUID::New();
};

TEST_F(DevicesTest, RegisterChecksKeys) {
  const TestKeys k = TestKeys::Make();
  const TestKeys other = TestKeys::Make();
  // Changes one character of the Base64url signature: 'A' becomes 'B' and anything else becomes
  // 'A', so the text always differs from the valid one.
  std::string flipped = k.dhSig64;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string signPub, dhPub, dhSig, devName;
    const char* want;
  };
  // A 32-byte key is 43 characters of unpadded Base64url, so 42 characters falls short and a
  // trailing '=' is refused as padding. A blank name and a 41-character name are refused, while
  // "Laptop" passes.
  const Case cases[] = {
      {"valid", k.signPub64, k.dhPub64, k.dhSig64, "Laptop", "ok"},
      {"signature of another key", k.signPub64, k.dhPub64, other.dhSig64, "Laptop", "invalid_keys"},
      {"signature by another signer", other.signPub64, k.dhPub64, k.dhSig64, "Laptop", "invalid_keys"},
      {"changed signature", k.signPub64, k.dhPub64, flipped, "Laptop", "invalid_keys"},
      {"padded key", k.signPub64 + "=", k.dhPub64, k.dhSig64, "Laptop", "invalid_keys"},
      {"short key", k.signPub64.substr(0, 42), k.dhPub64, k.dhSig64, "Laptop", "invalid_keys"},
      {"empty name", k.signPub64, k.dhPub64, k.dhSig64, "  ", "invalid_name"},
      {"long name", k.signPub64, k.dhPub64, k.dhSig64, std::string(41, 'x'), "invalid_name"},
  };
  for (const auto& c : cases) {
    // All cases use the same account. Only the valid case adds a device, and that does not change
    // the outcome of the others.
    EXPECT_EQ(CodeOf(devices_.Register(account_, "pc", c.devName, c.signPub, c.dhPub, c.dhSig)), c.want) << c.name;
  }
}

TEST_F(DevicesTest, TokenNeedsTheDevicesSignature) {
  const TestKeys k = TestKeys::Make();
  const TestKeys thief = TestKeys::Make();
  const core::UUID id = Add(k);
  EXPECT_EQ(CodeOf(TokenFor(id, k)), "ok");
  // The thief's key signs for a registered device and is refused. An unregistered id already fails
  // at Challenge with not_found.
  EXPECT_EQ(CodeOf(TokenFor(id, thief)), "invalid_signature");
  EXPECT_EQ(CodeOf(TokenFor(core::UUID::New(), k)), "not_found");
}

TEST_F(DevicesTest, NonceRules) {
  const TestKeys k = TestKeys::Make();
  const core::UUID id = Add(k);
  const core::UUID other = Add(TestKeys::Make());
  auto sign = [&](const std::string& nonce) {
    auto body = cloud::TokenRequestBody(k.signPriv, id, nonce);
    EXPECT_TRUE(body.ok());
    return (*body)["sig"].get<std::string>();
  };

  const std::string n1 = *devices_.Challenge(id.String());
  // 32 random bytes in unpadded Base64url take 43 characters.
  EXPECT_EQ(n1.size(), 43u);
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n1, sign(n1))), "ok");
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n1, sign(n1))), "invalid_nonce") << "reused";

  // A well-formed nonce that the store never issued.
  const std::string made = proto::B64(core::Bytes(32, 7));
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), made, sign(made))), "invalid_nonce") << "never issued";

  const std::string n2 = *devices_.Challenge(id.String());
  // Advancing by exactly the lifetime already expires the nonce, so a nonce is valid only while
  // now is before issue time plus lifetime.
  clock_.Advance(kNonceLifetime);
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n2, sign(n2))), "invalid_nonce") << "expired";

  const std::string n3 = *devices_.Challenge(other.String());
  // n3 was issued to the other device, so presenting it for id fails the subject check.
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n3, sign(n3))), "invalid_nonce") << "another device's";

  // A wrong signature uses the nonce up as well.
  const std::string n4 = *devices_.Challenge(id.String());
  // The signature decodes but is wrong. The next line shows that n4 was used up all the same.
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n4, proto::B64(core::Bytes(64, 1)))), "invalid_signature");
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), n4, sign(n4))), "invalid_nonce");

  // Only the newest challenges are kept.
  const std::string first = *devices_.Challenge(id.String());
  // After `first` come 16 more challenges. With 16 kept per device, `first` is the oldest of 17
  // and has been dropped.
  for (std::size_t i = 0; i < kNoncesPerDevice; ++i) (void)devices_.Challenge(id.String());
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), first, sign(first))), "invalid_nonce");

  EXPECT_EQ(CodeOf(devices_.Challenge("nie-uuid")), "bad_request");
  EXPECT_EQ(CodeOf(devices_.Challenge(core::UUID::New().String())), "not_found");
  // The "!!" signature gets bad_request even though `first` is gone, so the signature is decoded
  // before the nonce is looked up.
  EXPECT_EQ(CodeOf(devices_.Token(id.String(), first, "!!")), "bad_request");
}

TEST_F(DevicesTest, TokenLifetime) {
  const TestKeys k = TestKeys::Make();
  const core::UUID id = Add(k);
  auto t = TokenFor(id, k);
  ASSERT_TRUE(t.ok());
  // A token expires at the issue time plus the TTL, with no rounding.
  EXPECT_EQ(t->expires, clock_.Now() + 15min);
  auto d = devices_.ByToken(t->token);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->id, id);
  // The token is still live one second before expiry and refused at the exact expiry instant.
  clock_.Advance(15min - 1s);
  EXPECT_TRUE(devices_.ByToken(t->token).ok());
  clock_.Advance(1s);
  EXPECT_EQ(CodeOf(devices_.ByToken(t->token)), "unauthorized");

  // A new TTL applies only to tokens issued after it is set. t2 lives 30s, and after the zero-TTL
  // token it is still accepted.
  devices_.SetTokenTTL(30s);
  auto t2 = TokenFor(id, k);
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->expires, clock_.Now() + 30s);
  devices_.SetTokenTTL(0s);
  auto t3 = TokenFor(id, k);
  ASSERT_TRUE(t3.ok());
  // With a zero TTL, expiry equals the issue time, so the token is refused at that same instant.
  EXPECT_EQ(CodeOf(devices_.ByToken(t3->token)), "unauthorized") << "a zero lifetime ends at once";
  EXPECT_TRUE(devices_.ByToken(t2->token).ok());
  devices_.ExpireTokens();
  EXPECT_EQ(CodeOf(devices_.ByToken(t2->token)), "unauthorized");
  EXPECT_EQ(CodeOf(devices_.ByToken("")), "unauthorized");
}

TEST_F(DevicesTest, Rename) {
  const TestKeys k = TestKeys::Make();
  const core::UUID id = Add(k);
  const core::UUID other = Add(TestKeys::Make());
  // A copy of the stored device serves as the caller, the way a token-authenticated request would
  // present it.
  const Device self = *devices_.Get(id);
  struct Case {
    const char* name;
    std::string target, newName;
    const char* want;
  };
  const Case cases[] = {
      {"own", id.String(), " Biuro ", "ok"},
      {"another device", other.String(), "Biuro", "forbidden"},
      {"upper-case id", [&] {
         std::string s = id.String();
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), "Biuro", "forbidden"},
      {"bad name", id.String(), "", "invalid_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeOf(devices_.Rename(self, c.target, c.newName)), c.want) << c.name;
  EXPECT_EQ(devices_.Get(id)->name, "Biuro");
}

TEST_F(DevicesTest, OfAccount) {
  const core::UUID a = Add(TestKeys::Make());
  const core::UUID b = Add(TestKeys::Make(), "phone");
  const TestKeys k = TestKeys::Make();
  // A device of another account, which OfAccount must leave out.
  ASSERT_TRUE(devices_.Register(core::UUID::New(), "pc", "Obcy", k.signPub64, k.dhPub64, k.dhSig64).ok());
  auto list = devices_.OfAccount(account_);
  ASSERT_EQ(list.size(), 2u);
  // The order of the list is not fixed, so both orders are accepted.
  EXPECT_TRUE((list[0].id == a && list[1].id == b) || (list[0].id == b && list[1].id == a));
}

}  // namespace
}  // namespace qmh::clouddev
