// Pairing through the service: the computer's offer, the phone's claim, the CPace
// exchange relayed as "pake" messages, the computer's signed approval, and the end of a
// link. Every proof on the way is checked by the service.
#include <sodium.h>

#include "cloud/keys.h"
#include "cloud/records.h"
#include "fixture.h"
#include "proto/proto.h"
#include "proto/secrets.h"

namespace qmh::e2e {
namespace {

using Pairing = CloudTest;

// A message matches when its "link" member, read as text, equals the link's string form; a message
// without "link" reads as "" and never matches.
bool IsLink(const core::Json& m, const core::UUID& link) { return Str(m, "link") == link.String(); }

// The link as `d` lists it, or nothing.
std::optional<cloud::Link> FindLink(const cloud::PhoneClient& c, const Device& d, const core::UUID& link) {
  // Only `d`'s token decides whose links are listed, so the one PhoneClient lists for computers
  // and phones alike.
  auto links = c.Links(Bg(), d.token);
  EXPECT_OK(links);
  // A failed listing is recorded as a test failure and then reads as "not found", so the caller's
  // has_value check fails as well.
  if (!links.ok()) return std::nullopt;
  for (const auto& l : *links) {
    // The first listed link with this id is returned as a copy.
    if (l.linkID == link) return l;
  }
  return std::nullopt;
}

TEST_F(Pairing, PhoneClaimsExchangesPakeAndIsApproved) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  // The remaining life is the offer's expiry minus the test's own clock, truncated to whole
  // seconds. An offer with 300 s of life, read 2 s later, gives 298, which falls between the
  // bounds; the extra 5 s on the upper bound allows for a small clock difference.
  const auto life = std::chrono::duration_cast<std::chrono::seconds>(offer->expiresAt.Sub(core::Time::Now()));
  EXPECT_GT(life.count(), 4 * 60) << "an offer lives 5 minutes";
  EXPECT_LE(life.count(), 5 * 60 + 5);

  // The claim returns the new link's id; the link stays pending until the computer approves it.
  auto link = phone_.Claim(Bg(), o->phone.token, offer->pairingID, offer->claimKey);
  ASSERT_OK(link);
  // The computer's "link_pending" must arrive before the listings below are read.
  ASSERT_OK(AwaitPending(*o, *offer, *link));

  // Both parties list the pending link with the other one filled in.
  struct Side {
    // Each Side names one party, its peer, and the kind string the service reports for that peer.
    const char* name;
    const Device& self;
    const Device& peer;
    const char* peerKind;
  };
  // The references point into *o, which outlives both loops that use `sides`.
  const Side sides[] = {{"computer", o->pc, o->phone, "phone"}, {"phone", o->phone, o->pc, "pc"}};
  for (const Side& s : sides) {
    auto l = FindLink(phone_, s.self, *link);
    ASSERT_TRUE(l.has_value()) << s.name;
    EXPECT_EQ(l->state, "pending") << s.name;
    EXPECT_EQ(l->peer.id, s.peer.id) << s.name;
    EXPECT_EQ(l->peer.kind, s.peerKind) << s.name;
    EXPECT_EQ(l->peer.name, s.peer.name) << s.name;
    EXPECT_TRUE(l->peer.online) << s.name;
    // The peer's keys must pass VerifyWireKeys before the signing key it returns is compared with
    // the one that device registered.
    auto keys = cloud::VerifyWireKeys(l->peer.signPub, l->peer.dhPub, l->peer.dhSig);
    ASSERT_OK(keys);
    EXPECT_EQ(keys->signPub, s.peer.keys.signPub) << s.name;
    EXPECT_FALSE(l->createdAt.IsZero()) << s.name;
  }

  // The CPace password as both sides make it: the phone from the account password it is
  // given and the computer's id from the QR, the computer from its setup.
  auto pwSecret = proto::PasswordSecret(o->password, o->pc.id);
  // PasswordSecret takes the account password and the computer's id; PakePassword then mixes in
  // the QR secret, so both sides reach the same CPace password.
  ASSERT_OK(pwSecret);
  auto pakePassword = proto::PakePassword(pwSecret->bytes(), offer->qrSecret);
  ASSERT_OK(pakePassword);
  // The exchange ends with the computer's approval; the link turns active only after that.
  ASSERT_OK(ExchangeAndApprove(*o, *offer, *link, pakePassword->bytes()));

  // The phone learns of the approval through its own socket, and the message names the computer as
  // "from".
  auto active = o->phoneWS->Await("link_active");
  ASSERT_OK(active);
  EXPECT_EQ(Str(*active, "from"), o->pc.id.String());
  EXPECT_EQ(Str(*active, "link"), link->String());
  for (const Side& s : sides) {
    auto l = FindLink(phone_, s.self, *link);
    ASSERT_TRUE(l.has_value()) << s.name;
    EXPECT_EQ(l->state, "active") << s.name;
  }
  // "online" in the link follows the phone's connection.
  o->phoneWS->Close();
  // The matcher passes over other presence messages, such as an earlier one with online true, and
  // waits for the phone's own offline notice.
  ASSERT_OK(o->pcWS->Await("presence", [&](const core::Json& m) {
    return Str(m, "from") == o->phone.id.String() && Member(m, "online") == false;
  }));
  // The computer's listing is read only after the offline presence arrived, so peer.online already
  // reflects the closed socket.
  auto offline = FindLink(phone_, o->pc, *link);
  ASSERT_TRUE(offline.has_value());
  EXPECT_FALSE(offline->peer.online);
  // Approval happens once.
  EXPECT_EQ(Describe(pc_.ApproveLink(Bg(), o->pc.token, o->phone.keys.signPub, *link, offer->pairingID,
                                     o->pc.keys.signPriv.bytes())),
            "409 link_not_pending");
}

// A claim proves the QR: only the claim key whose hash the computer registered opens a
// link, only for a phone of the same owner, only once.
TEST_F(Pairing, ClaimsWithoutTheRightProofAreRefused) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  // A second phone of the same owner, used at the end to show that a claimed offer cannot be
  // claimed again.
  auto secondPhone = NewPhone(o->session, "Tablet");
  ASSERT_OK(secondPhone);
  auto stranger = NewAccount(NewEmail(), "inne-Haslo-Brzoza-9");
  ASSERT_OK(stranger);
  auto strangerPhone = NewPhone(*stranger, "Obcy");
  ASSERT_OK(strangerPhone);
  // A second offer from the same computer: its claim key is genuine but belongs to another
  // pairing.
  auto otherOffer = NewOffer(o->pc);
  ASSERT_OK(otherOffer);

  struct Case {
    const char* name;
    std::string token;
    core::UUID pairing;
    core::Bytes claimKey;
    const char* want;
  };
  // Each case changes one thing against the valid claim (token, pairing or key) and names the
  // refusal expected.
  const Case cases[] = {
      {"claim key of another offer", o->phone.token, offer->pairingID, otherOffer->claimKey, "403 invalid_claim"},
      {"the QR secret instead of its claim key", o->phone.token, offer->pairingID, offer->qrSecret,
       "403 invalid_claim"},
      {"the registered hash itself", o->phone.token, offer->pairingID,
       [&] {
         // SHA-256 of the claim key is the value the computer registered, so presenting the stored
         // hash itself must not count as proof.
         core::Bytes h(crypto_hash_sha256_BYTES);
         crypto_hash_sha256(h.data(), offer->claimKey.data(), offer->claimKey.size());
         return h;
       }(),
       "403 invalid_claim"},
      {"the computer claims", o->pc.token, offer->pairingID, offer->claimKey, "403 forbidden"},
      {"a phone of another account", strangerPhone->token, offer->pairingID, offer->claimKey, "403 forbidden"},
      {"an unknown pairing", o->phone.token, core::UUID::New(), offer->claimKey, "404 not_found"},
      {"no device token", "", offer->pairingID, offer->claimKey, "401 unauthorized"},
  };
  // Describe turns each result into "STATUS CODE", so a whole refusal is compared at once.
  for (const Case& cs : cases) {
    EXPECT_EQ(Describe(phone_.Claim(Bg(), cs.token, cs.pairing, cs.claimKey)), cs.want) << cs.name;
  }
  // Only a computer makes offers.
  EXPECT_EQ(Describe(pc_.CreatePairing(Bg(), o->phone.token, core::Bytes(32, 1))), "403 forbidden");
  // None of them reached the computer.
  ASSERT_OK(o->pcWS->Sync());
  // After Sync, every message queued before it has been read, so Seen covers anything a refused
  // claim could have caused.
  EXPECT_TRUE(o->pcWS->Seen("link_pending").empty());

  // The refusals did not use up the offer: the valid claim still succeeds afterwards.
  auto link = phone_.Claim(Bg(), o->phone.token, offer->pairingID, offer->claimKey);
  ASSERT_OK(link);
  ASSERT_OK(AwaitPending(*o, *offer, *link));
  // A correct key from another phone of the same owner is refused, because the offer was already
  // claimed.
  EXPECT_EQ(Describe(phone_.Claim(Bg(), secondPhone->token, offer->pairingID, offer->claimKey)),
            "409 pairing_taken");
}

TEST_F(Pairing, ExpiredOffersAreRefused) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  // Just inside the five minutes the offer still stands; a later offer is used for that,
  // since a claim uses the offer up.
  auto fresh = NewOffer(o->pc);
  ASSERT_OK(fresh);
  // The fresh offer is claimed 290 s in, so it is still within its 300 s life.
  ASSERT_OK(api_->AdvanceClock("4m50s"));
  auto link = phone_.Claim(Bg(), o->phone.token, fresh->pairingID, fresh->claimKey);
  ASSERT_OK(link);
  // 290 + 11 = 301 s, which is past the first offer's 300 s, so that unclaimed offer is refused as
  // expired.
  ASSERT_OK(api_->AdvanceClock("11s"));
  EXPECT_EQ(Describe(phone_.Claim(Bg(), o->phone.token, offer->pairingID, offer->claimKey)),
            "410 pairing_expired");
}

// The approval is the computer's signature over link, pairing, phone key and a fresh
// nonce; anything else leaves the link pending and the phone uninformed.
TEST_F(Pairing, ApprovalsWithoutTheRightProofAreRefused) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto offer = NewOffer(o->pc);
  ASSERT_OK(offer);
  auto link = phone_.Claim(Bg(), o->phone.token, offer->pairingID, offer->claimKey);
  ASSERT_OK(link);
  ASSERT_OK(AwaitPending(*o, *offer, *link));

  const std::string base = "/v1/links/" + link->String();
  // This posts to the link's challenge route with no body and keeps the "nonce" member of the JSON
  // answer. Unparsable JSON becomes the call's error, and on success the nonce text is returned.
  auto challenge = [&](const std::string& token) -> core::Result<std::string> {
    std::string nonce;
    core::Error err = pc_.Do(Bg(), "POST", base + "/challenge", token, nullptr, [&](std::string_view body) {
      auto j = core::ParseJson(body);
      if (j.ok()) nonce = Str(*j, "nonce");
      return j.ok() ? core::Error() : j.error();
    });
    if (err) return err;
    return nonce;
  };
  // The nonce is decoded from base64 (an undecodable one becomes empty bytes) and signed with
  // `key` over link, pairing, phone key and nonce. A failed signing is recorded, and a 64-byte
  // value is sent in its place, so the request still goes out with the computer's token.
  auto approve = [&](const std::string& nonce, const core::SecretBytes& key, const core::UUID& pairing,
                     const core::Bytes& phoneKey) {
    const core::Bytes n = proto::UnB64(nonce).value_or(core::Bytes());
    auto sig = cloud::Sign(key.bytes(), cloud::ApproveSigMsg(*link, pairing, phoneKey, n));
    EXPECT_OK(sig);
    const core::Json body = {{"nonce", nonce}, {"sig", proto::B64(sig.value_or(core::Bytes(64)))}};
    return pc_.Do(Bg(), "POST", base + "/approve", o->pc.token, &body, nullptr);
  };
  // Each call takes a new nonce from the computer, so no case depends on a nonce that an earlier
  // case already spent; a failed challenge gives "".
  auto fresh = [&]() {
    auto n = challenge(o->pc.token);
    EXPECT_OK(n);
    return n.value_or("");
  };
  const core::Bytes& phoneKey = o->phone.keys.signPub;
  // A key pair unrelated to this account, used as a wrong phone key, and 32 random bytes used as a
  // nonce the service never issued.
  const DeviceKeys other = DeviceKeys::New();
  core::Bytes madeUp(32);
  core::RandomBytes(madeUp.data(), madeUp.size());

  struct Case {
    const char* name;
    std::function<core::Error()> attempt;
    const char* want;
  };
  const Case cases[] = {
      {"the phone asks for the challenge", [&] { return challenge(o->phone.token).error(); }, "403 forbidden"},
      {"signed with the phone's key", [&] { return approve(fresh(), o->phone.keys.signPriv, offer->pairingID, phoneKey); },
       "403 invalid_signature"},
      {"signed for another pairing", [&] { return approve(fresh(), o->pc.keys.signPriv, core::UUID::New(), phoneKey); },
       "403 invalid_signature"},
      {"signed for another phone key",
       [&] { return approve(fresh(), o->pc.keys.signPriv, offer->pairingID, other.signPub); },
       "403 invalid_signature"},
      {"nonce never issued",
       [&] { return approve(proto::B64(madeUp), o->pc.keys.signPriv, offer->pairingID, phoneKey); },
       "403 invalid_nonce"},
      {"a device-token nonce",
       [&] {
         // This nonce comes from the device-token challenge route, requested without a token for
         // the computer's id; the case expects it to be refused for a link approval.
         const core::Json req = {{"device_id", o->pc.id.String()}};
         std::string n;
         EXPECT_OK(pc_.Do(Bg(), "POST", "/v1/auth/challenge", "", &req, [&](std::string_view body) {
           // An unparsable answer becomes an empty Json, so the nonce reads as "".
           n = Str(core::ParseJson(body).value_or(core::Json()), "nonce");
           return core::Error();
         }));
         return approve(n, o->pc.keys.signPriv, offer->pairingID, phoneKey);
       },
       "403 invalid_nonce"},
      {"nonce presented before",
       [&] {
         // The nonce is first spent on an approval signed with the phone's key. The second,
         // correctly signed use is expected to fail, so a refused attempt still uses up its nonce.
         const std::string n = fresh();
         (void)approve(n, o->phone.keys.signPriv, offer->pairingID, phoneKey);
         return approve(n, o->pc.keys.signPriv, offer->pairingID, phoneKey);
       },
       "403 invalid_nonce"},
  };
  // The cases run in table order, and each draws its own nonce where it needs one.
  for (const Case& cs : cases) EXPECT_EQ(Describe(cs.attempt()), cs.want) << cs.name;

  // Sync makes sure nothing queued is still unread before checking that the phone never heard
  // "link_active".
  ASSERT_OK(o->phoneWS->Sync());
  EXPECT_TRUE(o->phoneWS->Seen("link_active").empty());
  auto l = FindLink(phone_, o->pc, *link);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->state, "pending");

  // None of the refusals blocked the link: a proper approval still succeeds and informs the phone.
  ASSERT_OK(pc_.ApproveLink(Bg(), o->pc.token, phoneKey, *link, offer->pairingID, o->pc.keys.signPriv.bytes()));
  EXPECT_OK(o->phoneWS->Await("link_active", [&](const core::Json& m) { return IsLink(m, *link); }));
}

// Either party ends a link; the other hears it from the service, the link is gone for
// both, and signals stop.
TEST_F(Pairing, EitherPartyRevokesTheLink) {
  // Each round builds its own owner and paired link, so the two rounds share no state.
  for (const bool phoneDeletes : {true, false}) {
    SCOPED_TRACE(phoneDeletes ? "the phone deletes" : "the computer deletes");
    auto o = NewOwner();
    ASSERT_OK(o);
    auto link = Pair(*o);
    ASSERT_OK(link);
    // The roles flip with `phoneDeletes`; the deleting side uses the client that matches its kind.
    Device& deleter = phoneDeletes ? o->phone : o->pc;
    Device& other = phoneDeletes ? o->pc : o->phone;
    Socket& otherWS = phoneDeletes ? *o->pcWS : *o->phoneWS;
    Socket& deleterWS = phoneDeletes ? *o->phoneWS : *o->pcWS;

    ASSERT_OK(phoneDeletes ? phone_.DeleteLink(Bg(), deleter.token, *link)
                           : pc_.DeleteLink(Bg(), deleter.token, *link));
    auto revoked = otherWS.Await("link_revoked");
    ASSERT_OK(revoked);
    EXPECT_EQ(Str(*revoked, "from"), deleter.id.String());
    EXPECT_EQ(Str(*revoked, "link"), link->String());
    // After the revocation, neither party lists the link.
    for (const Device* d : {&deleter, &other}) EXPECT_FALSE(FindLink(phone_, *d, *link).has_value()) << d->name;

    // Deleting a link that is already gone, or one that never existed, reads as not_found.
    const core::Error again = phone_.DeleteLink(Bg(), other.token, *link);
    EXPECT_TRUE(cloud::IsCode(again, "not_found")) << Describe(again);
    EXPECT_TRUE(cloud::IsCode(pc_.DeleteLink(Bg(), deleter.token, core::UUID::New()), "not_found"));

    // The deleter's Sync comes first, so the service has taken this signal before the other side's
    // ping; a relayed signal would then be read by the other's Sync.
    ASSERT_OK(deleterWS.Send({{"t", "signal"}, {"to", other.id.String()}, {"data", {{"sdp", "after"}}}}));
    ASSERT_OK(deleterWS.Sync());
    ASSERT_OK(otherWS.Sync());
    EXPECT_TRUE(otherWS.Seen("signal").empty());
    EXPECT_TRUE(deleterWS.Seen("link_revoked").empty()) << "only the other party is told";
  }
}

// Links of someone else cannot be touched.
TEST_F(Pairing, OnlyThePartiesSeeAndEndALink) {
  auto o = NewOwner();
  ASSERT_OK(o);
  auto link = Pair(*o);
  ASSERT_OK(link);
  // A device of the same account that is not a party to the link sees an empty listing and gets
  // not_found on delete, while the computer still lists the link.
  auto tablet = NewPhone(o->session, "Tablet");
  ASSERT_OK(tablet);
  auto links = phone_.Links(Bg(), tablet->token);
  ASSERT_OK(links);
  EXPECT_TRUE(links->empty());
  EXPECT_TRUE(cloud::IsCode(phone_.DeleteLink(Bg(), tablet->token, *link), "not_found"));
  EXPECT_TRUE(FindLink(phone_, o->pc, *link).has_value());
}

}  // namespace
}  // namespace qmh::e2e
