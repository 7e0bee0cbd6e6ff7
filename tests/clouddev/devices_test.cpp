// Registering computers and phones, renaming them, and device tokens: every signature a
// device presents is checked, every nonce works once.
#include <sodium.h>

#include "cloud/keys.h"
#include "cloud/records.h"
#include "fixture.h"
#include "proto/proto.h"

namespace qmh::e2e {
namespace {

using Devices = CloudTest;

// One password for every account these tests register.
const std::string kPassword = "korale-Wisla-2024";

// Do's decoder for replies the test only needs parsed.
cloud::Client::ReplyDecoder Into(core::Json& out) {
  // The decoder writes to out through a captured reference, so out must outlive the request. A
  // body that does not parse returns the parse error and leaves out unchanged.
  return [&out](std::string_view body) -> core::Error {
    auto j = core::ParseJson(body);
    if (!j.ok()) return j.error();
    out = std::move(*j);
    return {};
  };
}

// If signing fails, this records a non-fatal test failure and returns 64 zero bytes, the Ed25519
// signature length, so the case still sends a body.
core::Bytes SignOrDie(const core::SecretBytes& priv, const core::Bytes& msg) {
  auto sig = cloud::Sign(priv.bytes(), msg);
  EXPECT_TRUE(sig.ok()) << ErrText(sig);
  return sig.ok() ? *sig : core::Bytes(64);
}

// Registration bodies whose "dh_sig" does not prove what it must, for both kinds of
// device: the signing key has to vouch for exactly this X25519 key.
TEST_F(Devices, RegistrationChecksTheKeySignature) {
  auto session = NewAccount(NewEmail(), kPassword);
  ASSERT_OK(session);
  const DeviceKeys k = DeviceKeys::New();
  const DeviceKeys other = DeviceKeys::New();
  // Builds a registration body from raw bytes, with every key and the signature as Base64 text.
  auto body = [&](const core::Bytes& signPub, const core::Bytes& dhPub, const core::Bytes& sig) {
    return core::Json{{"sign_pub", proto::B64(signPub)},
                      {"dh_pub", proto::B64(dhPub)},
                      {"dh_sig", proto::B64(sig)},
                      {"name", "Test"}};
  };
  core::Bytes flipped = SignOrDie(k.signPriv, cloud::DHSigMsg(k.dhPub));
  // Flips the lowest bit of byte 10 of an otherwise valid signature over the labelled message.
  flipped[10] ^= 0x01;
  // Drops the last byte, so a 32-byte X25519 key becomes 31 bytes. The signature is computed over
  // the short key, so only the length is wrong.
  const core::Bytes shortKey(k.dhPub.begin(), k.dhPub.end() - 1);
  core::Json padded = body(k.signPub, k.dhPub, SignOrDie(k.signPriv, cloud::DHSigMsg(k.dhPub)));
  // Appends "==" to valid Base64 text: the keys and signature are right and only the encoding
  // differs.
  padded["dh_sig"] = padded["dh_sig"].get<std::string>() + "==";

  struct Case {
    const char* name;
    core::Json body;
    const char* want;  // "400" alone: any code of that status
  };
  // Every case is expected to be refused, so the same keys can be retried after each one.
  const Case cases[] = {
      {"signature over the key without the label", body(k.signPub, k.dhPub, SignOrDie(k.signPriv, k.dhPub)),
       "400 invalid_keys"},
      {"signed by another key", body(k.signPub, k.dhPub, SignOrDie(other.signPriv, cloud::DHSigMsg(k.dhPub))),
       "400 invalid_keys"},
      {"signature for another X25519 key",
       body(k.signPub, k.dhPub, SignOrDie(k.signPriv, cloud::DHSigMsg(other.dhPub))), "400 invalid_keys"},
      {"one bit of the signature changed", body(k.signPub, k.dhPub, flipped), "400 invalid_keys"},
      {"X25519 key of 31 bytes", body(k.signPub, shortKey, SignOrDie(k.signPriv, cloud::DHSigMsg(shortKey))),
       "400 invalid_keys"},
      {"padded Base64", padded, "400"},
  };
  // Each bad body is sent to both routes. After that, the correct body for the same keys is
  // accepted on each route, so one key set ends up registered once as a computer and once as a
  // phone.
  for (const char* path : {"/v1/devices/pc", "/v1/devices/phone"}) {
    for (const Case& cs : cases) {
      core::Error err = pc_.Do(Bg(), "POST", path, *session, &cs.body, nullptr);
      const std::string got = Describe(err);
      // A three-character want such as "400" is compared with the first three characters of
      // Describe, so any "400 <code>" text passes. Longer wants must match exactly.
      EXPECT_EQ(std::string_view(cs.want).size() == 3 ? got.substr(0, 3) : got, cs.want) << path << ": " << cs.name;
    }
    // The same keys with the right signature are welcome.
    const core::Json good = body(k.signPub, k.dhPub, SignOrDie(k.signPriv, cloud::DHSigMsg(k.dhPub)));
    core::Json reply;
    // ASSERT_OK stops the whole test at the first route that refuses the correct body.
    ASSERT_OK(pc_.Do(Bg(), "POST", path, *session, &good, Into(reply))) << path;
    EXPECT_TRUE(core::UUID::Parse(Str(reply, "device_id")).ok()) << core::DumpJson(reply);
  }
  // An unknown session and an empty session both get 401 through the clients' own registration
  // calls.
  EXPECT_EQ(Describe(pc_.RegisterPC(Bg(), "not-a-session", "X", k.signPriv.bytes(), k.dhPub)), "401 unauthorized");
  EXPECT_EQ(Describe(phone_.Register(Bg(), "", "X", k.signPriv.bytes(), k.dhPub)), "401 unauthorized");
}

// A device token needs the device's signature over the service's nonce, bound to the
// device; each nonce is good for one presentation.
TEST_F(Devices, TokenChallengeRefusesEveryWrongProof) {
  auto session = NewAccount(NewEmail(), kPassword);
  ASSERT_OK(session);
  auto a = NewPC(*session, "A");
  auto b = NewPhone(*session, "B");
  ASSERT_OK(a);
  ASSERT_OK(b);

  // Asks the service for a nonce for d. If the request fails or "nonce" is missing, Str yields "",
  // which the case then presents.
  auto challenge = [&](const Device& d) {
    const core::Json req = {{"device_id", d.id.String()}};
    core::Json reply;
    EXPECT_OK(pc_.Do(Bg(), "POST", "/v1/auth/challenge", "", &req, Into(reply)));
    return Str(reply, "nonce");
  };
  // The reply is parsed and then discarded; only the returned error is compared.
  auto present = [&](const Device& d, const std::string& nonce, const core::Bytes& sig) {
    const core::Json req = {{"device_id", d.id.String()}, {"nonce", nonce}, {"sig", proto::B64(sig)}};
    core::Json reply;
    return pc_.Do(Bg(), "POST", "/v1/auth/token", "", &req, Into(reply));
  };
  // A nonce that is not valid Base64 becomes empty bytes instead of aborting the test.
  auto authMsg = [](const Device& d, const std::string& nonce) {
    return cloud::AuthSigMsg(d.id, proto::UnB64(nonce).value_or(core::Bytes()));
  };
  // 32 random bytes that the service never issued as a nonce.
  core::Bytes madeUp(32);
  core::RandomBytes(madeUp.data(), madeUp.size());

  struct Case {
    const char* name;
    std::function<core::Error()> attempt;
    const char* want;
  };
  // Each case asks for its own nonce, so a nonce one case consumes cannot change another case's
  // outcome.
  const Case cases[] = {
      {"signed by another device's key",
       [&] {
         const std::string n = challenge(*a);
         return present(*a, n, SignOrDie(b->keys.signPriv, authMsg(*a, n)));
       },
       "401 invalid_signature"},
      {"signed for another device",
       [&] {
         const std::string n = challenge(*a);
         return present(*a, n, SignOrDie(a->keys.signPriv, authMsg(*b, n)));
       },
       "401 invalid_signature"},
      {"signed under another label",
       [&] {
         const std::string n = challenge(*a);
         const core::Bytes id = proto::UUIDBytes(a->id);
         const core::Bytes nb = proto::UnB64(n).value_or(core::Bytes());
         // Signs the same device id and nonce bytes, but under the approval label instead of the
         // one AuthSigMsg uses.
         return present(*a, n, SignOrDie(a->keys.signPriv, proto::SigMsg("qmh-approve-v1", {id, nb})));
       },
       "401 invalid_signature"},
      {"nonce never issued",
       [&] {
         const std::string n = proto::B64(madeUp);
         return present(*a, n, SignOrDie(a->keys.signPriv, authMsg(*a, n)));
       },
       "401 invalid_nonce"},
      {"nonce issued to another device",
       [&] {
         const std::string n = challenge(*b);
         return present(*a, n, SignOrDie(a->keys.signPriv, authMsg(*a, n)));
       },
       "401 invalid_nonce"},
      {"nonce used by a successful attempt",
       [&] {
         const std::string n = challenge(*a);
         const core::Bytes sig = SignOrDie(a->keys.signPriv, authMsg(*a, n));
         // The first presentation must succeed. If it fails, its error is returned, which cannot
         // equal the expected "401 invalid_nonce".
         if (auto err = present(*a, n, sig)) return err;
         return present(*a, n, sig);
       },
       "401 invalid_nonce"},
      {"nonce used by a failed attempt",
       [&] {
         const std::string n = challenge(*a);
         (void)present(*a, n, SignOrDie(b->keys.signPriv, authMsg(*a, n)));
         return present(*a, n, SignOrDie(a->keys.signPriv, authMsg(*a, n)));
       },
       "401 invalid_nonce"},
  };
  // Describe turns each outcome into "STATUS code" text, so "ok" marks a proof the service wrongly
  // accepted.
  for (const Case& cs : cases) EXPECT_EQ(Describe(cs.attempt()), cs.want) << cs.name;

  // The honest way still works for both kinds.
  EXPECT_OK(pc_.DeviceToken(Bg(), a->keys.signPriv.bytes(), a->id));
  EXPECT_OK(phone_.DeviceToken(Bg(), b->keys.signPriv.bytes(), b->id));
  // A fresh random id is unknown to the service, so issuing a token for it yields 404 rather than
  // a signature error.
  EXPECT_EQ(Describe(pc_.DeviceToken(Bg(), a->keys.signPriv.bytes(), core::UUID::New())), "404 not_found");
}

TEST_F(Devices, TokensExpireAndOnlyDeviceTokensOpenDeviceRoads) {
  auto session = NewAccount(NewEmail(), kPassword);
  ASSERT_OK(session);
  auto pc = NewPC(*session);
  ASSERT_OK(pc);
  auto tok = pc_.DeviceToken(Bg(), pc->keys.signPriv.bytes(), pc->id);
  ASSERT_OK(tok);
  // The default lifetime is 15 minutes.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(tok->expiresAt.Sub(core::Time::Now()));
  EXPECT_GT(left.count(), 14 * 60);
  EXPECT_LE(left.count(), 15 * 60 + 5);

  EXPECT_OK(pc_.Links(Bg(), tok->token));
  EXPECT_EQ(Describe(pc_.Links(Bg(), *session)), "401 unauthorized") << "a session is not a device token";
  EXPECT_EQ(Describe(pc_.Account(Bg(), tok->token)), "401 unauthorized") << "a device token is not a session";
  EXPECT_EQ(Describe(pc_.Links(Bg(), "")), "401 unauthorized");
  // One character appended to a valid token must already make it fail.
  EXPECT_EQ(Describe(pc_.Links(Bg(), tok->token + "x")), "401 unauthorized");

  // Every token issued so far ends now; new ones end at once.
  ASSERT_OK(api_->TokenTTL("0s", true));
  EXPECT_EQ(Describe(pc_.Links(Bg(), tok->token)), "401 unauthorized");
  // The WebSocket dial is refused with the same API status as the HTTP routes, not with a
  // transport error.
  auto ws = pc_.DialWS(Bg(), tok->token);
  ASSERT_FALSE(ws.ok());
  ASSERT_NE(cloud::AsAPIError(ws.error()), nullptr) << ws.error().text();
  EXPECT_EQ(cloud::AsAPIError(ws.error())->status, 401);
  // Issuance still succeeds under a zero lifetime, but the token is dead on arrival.
  auto stillborn = pc_.DeviceToken(Bg(), pc->keys.signPriv.bytes(), pc->id);
  ASSERT_OK(stillborn);
  EXPECT_EQ(Describe(pc_.Links(Bg(), stillborn->token)), "401 unauthorized");

  // expire_existing is false, so only tokens issued from now on get the 10-minute lifetime.
  ASSERT_OK(api_->TokenTTL("10m", false));
  auto fresh = pc_.DeviceToken(Bg(), pc->keys.signPriv.bytes(), pc->id);
  ASSERT_OK(fresh);
  EXPECT_OK(pc_.Links(Bg(), fresh->token));
  const auto freshLeft = std::chrono::duration_cast<std::chrono::seconds>(fresh->expiresAt.Sub(core::Time::Now()));
  EXPECT_GT(freshLeft.count(), 9 * 60);
  EXPECT_LE(freshLeft.count(), 10 * 60 + 5);
}

TEST_F(Devices, ADeviceRenamesOnlyItself) {
  auto o = NewOwner();
  ASSERT_OK(o);
  // Both devices first rename themselves successfully. These names are the ones checked at the end
  // through the link.
  ASSERT_OK(pc_.RenameDevice(Bg(), o->pc.token, "Laptop w kuchni", o->pc.id));
  ASSERT_OK(phone_.client().RenameDevice(Bg(), o->phone.token, "Telefon Ani", o->phone.id));
  struct Case {
    const char* name;
    std::string token;
    std::string newName;
    core::UUID id;
    const char* want;
  };
  // Each case targets a single rule: the other device's id, the wrong kind of token, or a name
  // that is empty, blank or 41 characters long.
  const Case cases[] = {
      {"the computer renames the phone", o->pc.token, "Mój", o->phone.id, "403 forbidden"},
      {"the phone renames the computer", o->phone.token, "Mój", o->pc.id, "403 forbidden"},
      {"a session instead of a device token", o->session, "Mój", o->pc.id, "401 unauthorized"},
      {"an empty name", o->pc.token, "", o->pc.id, "400 invalid_name"},
      {"blanks only", o->pc.token, "   ", o->pc.id, "400 invalid_name"},
      {"41 characters", o->pc.token, std::string(41, 'x'), o->pc.id, "400 invalid_name"},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(Describe(pc_.RenameDevice(Bg(), cs.token, cs.newName, cs.id)), cs.want) << cs.name;
  }

  // The names reach the other side with the link.
  o->phone.name = "Telefon Ani";
  auto link = Pair(*o);
  ASSERT_OK(link);
  auto links = phone_.Links(Bg(), o->phone.token);
  ASSERT_OK(links);
  // Exactly one link exists, the one Pair just made, so index 0 is the computer seen from the
  // phone.
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].peer.name, "Laptop w kuchni");
}

// Started with -token-ttl, tokens carry that lifetime.
class ShortTokens : public CloudTest {
 protected:
  // -test-api must stay in the list, because the account helpers read verification codes through
  // the test routes.
  std::vector<std::string> Options() const override { return {"-test-api", "-token-ttl", "90s"}; }
};

TEST_F(ShortTokens, TokenLifetimeIsTheOption) {
  auto session = NewAccount(NewEmail(), kPassword);
  ASSERT_OK(session);
  auto phone = NewPhone(*session);
  ASSERT_OK(phone);
  auto tok = phone_.DeviceToken(Bg(), phone->keys.signPriv.bytes(), phone->id);
  ASSERT_OK(tok);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(tok->expiresAt.Sub(core::Time::Now()));
  // A window of 80 to 95 seconds around the 90-second option allows for request time.
  EXPECT_GT(left.count(), 80);
  EXPECT_LE(left.count(), 95);
}

}  // namespace
}  // namespace qmh::e2e
