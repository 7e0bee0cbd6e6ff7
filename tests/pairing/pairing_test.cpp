// Pairing phones through the real cloud service: the offer, the phone's announcement,
// the password exchange, the lock-out, and removing phones.
#include <gtest/gtest.h>

#include "agent/testing.h"
#include "cloud/keys.h"
#include "fixture.h"
#include "proto/proto.h"

namespace qmh::pairing {
namespace {

using namespace std::chrono_literals;

// A wait for something that must not happen: long enough for the agent to have acted.
constexpr auto kQuiet = 700ms;

core::Json statusPhone(const core::Json& status, const core::UUID& id) {
  for (const auto& p : status["phones"]) {
    if (p.value("id", "") == id.String()) return p;
  }
  return nullptr;
}

std::vector<std::string> historyKinds(const agent::State& s) {
  std::vector<std::string> kinds;
  for (const auto& h : s.history) kinds.push_back(h.kind);
  return kinds;
}

TEST_F(PairingTest, APhonePairsWithTheRightPassword) {
  Phone p = NewPhone("Pixel Anny");
  const core::UUID link = PairPhone(p);

  const core::Json phone = statusPhone(Status(), p.dev.id);
  ASSERT_FALSE(phone.is_null());
  EXPECT_EQ(phone["name"], "Pixel Anny");
  const agent::State saved = Saved();
  ASSERT_EQ(saved.phones.size(), 1u);
  EXPECT_EQ(saved.phones[0].link_id, link);
  EXPECT_EQ(saved.phones[0].sign_pub.bytes, p.dev.keys.signPub);
  EXPECT_EQ(saved.phones[0].dh_pub.bytes, p.dev.keys.dhPub);
  EXPECT_EQ(historyKinds(saved), std::vector<std::string>{"paired"});
  EXPECT_TRUE(saved.pair_fails.empty()) << "a successful attempt is no failure";

  // "scanned" came before "paired", and the offer is gone.
  const auto& seen = Seen();
  auto scanned = std::find(seen.begin(), seen.end(), agent::kEvScanned);
  auto paired = std::find(seen.begin(), seen.end(), agent::kEvPaired);
  EXPECT_LT(scanned, paired);
  EXPECT_FALSE(Status().contains("pairing"));

  auto links = phoneAPI_.Links(e2e::Bg(), p.dev.token);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].state, "active");
  EXPECT_EQ((*links)[0].linkID, link);
}

TEST_F(PairingTest, AWrongPasswordFailsAtTheConfirmation) {
  Phone p = NewPhone("Pixel");
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  ASSERT_TRUE(AwaitEvent(agent::kEvScanned));
  EXPECT_EQ(Status()["pairing"]["scanned"], true);
  EXPECT_EQ(Status()["pairing"]["phone_name"], "Pixel");

  auto pake = StartPake(p, qr, link, "zupełnie-inne-hasło");
  auto step2 = AwaitPake(p);
  ASSERT_TRUE(step2.ok()) << step2.error().text();
  ASSERT_EQ(step2->step, 2);
  // The computer's confirmation does not check out for this password ...
  EXPECT_FALSE(pake.Finish(*proto::UnB64(step2->b), *proto::UnB64(step2->c)).ok());
  // ... and a phone that confirms anyway gets step 4.
  auto key = pake.SessionKey(*proto::UnB64(step2->b));
  ASSERT_TRUE(key.ok());
  auto mine = proto::Confirm(key->span(), proto::kRolePhone, Context(p, qr, link));
  cloud::PakeMsg confirmAnyway{.step = cloud::kPakeConfirm, .c = proto::B64(*mine)};
  SendPake(p, qr, link, confirmAnyway);
  auto step4 = AwaitPake(p);
  ASSERT_TRUE(step4.ok()) << step4.error().text();
  EXPECT_EQ(step4->step, 4);
  EXPECT_EQ(step4->err, "");
  ASSERT_TRUE(AwaitEvent(agent::kEvPairFailed));
  const agent::State saved = Saved();
  EXPECT_TRUE(saved.phones.empty());
  EXPECT_EQ(historyKinds(saved), std::vector<std::string>{"pair_failed"});

  // The phone may try again on the same offer, and succeed.
  auto again = StartPake(p, qr, link, password_);
  auto step3 = Step3For(p, again);
  ASSERT_TRUE(step3);
  SendPake(p, qr, link, *step3);
  ASSERT_TRUE(AwaitEvent(agent::kEvPaired));
  EXPECT_EQ(Saved().pair_fails.size(), 1u) << "the first attempt still counts, the successful one not";
}

// A phone that gave up on one code and scanned a new one has an older pending link to the
// computer as well; an answer that does not name its link may be relayed on the old one,
// which the phone ignores, and pairing then hangs.
TEST_F(PairingTest, EachAnswerNamesTheLinkOfItsAttempt) {
  Phone p = NewPhone("Pixel");
  // Five: the most attempts before the lock-out, and the more old links, the likelier
  // an unnamed answer takes a wrong one.
  for (int i = 1; i <= 5; ++i) {
    const proto::QR qr = NewOffer();
    const core::UUID link = Claim(p, qr);
    ASSERT_TRUE(AwaitEvent(agent::kEvScanned)) << "offer " << i;
    (void)StartPake(p, qr, link, password_);
    auto answer = p.ws->Await("pake", {}, kLimit);
    ASSERT_TRUE(answer.ok()) << "offer " << i << ": " << answer.error().text();
    EXPECT_EQ(e2e::Member(*answer, "link"), core::Json(link.String())) << "offer " << i;
  }
}

TEST_F(PairingTest, TheSixthAttemptWithinFifteenMinutesIsLocked) {
  Phone p = NewPhone("Pixel");
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  for (int i = 0; i < 5; ++i) {
    (void)StartPake(p, qr, link, password_);
    auto answer = AwaitPake(p);
    ASSERT_TRUE(answer.ok()) << "attempt " << i + 1 << ": " << answer.error().text();
    EXPECT_EQ(answer->err, "") << "attempt " << i + 1;
    EXPECT_EQ(proto::UnB64(answer->b)->size(), 32u);
    clock_->Advance(3s);
  }
  (void)StartPake(p, qr, link, password_);
  auto locked = AwaitPake(p);
  ASSERT_TRUE(locked.ok()) << locked.error().text();
  EXPECT_EQ(locked->step, 2);
  EXPECT_EQ(locked->err, "locked");
  EXPECT_EQ(locked->b, "");
  // 900 s minus the 15 s since the oldest attempt.
  EXPECT_EQ(locked->retryAfter, 885);
  EXPECT_GE(locked->retryAfter, 880);
  EXPECT_LE(locked->retryAfter, 900);
  auto ev = AwaitEvent(agent::kEvPairLocked);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev->data)["name"], "Pixel");
  EXPECT_EQ((*ev->data)["retry_after"], 885);
  EXPECT_EQ(Saved().pair_fails.size(), 5u);

}

TEST_F(PairingTest, ASuccessfulAttemptNoLongerCounts) {
  Phone p = NewPhone("Pixel");
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  for (int i = 0; i < 4; ++i) {
    (void)StartPake(p, qr, link, password_);
    ASSERT_TRUE(AwaitPake(p).ok());
    SendPake(p, qr, link, cloud::PakeMsg{.step = cloud::kPakeAbandon});
    ASSERT_TRUE(AwaitEvent(agent::kEvPairFailed)) << "step 9 records a failure";
  }
  auto pake = StartPake(p, qr, link, password_);
  auto step3 = Step3For(p, pake);
  ASSERT_TRUE(step3);
  SendPake(p, qr, link, *step3);
  ASSERT_TRUE(AwaitEvent(agent::kEvPaired));
  EXPECT_EQ(Saved().pair_fails.size(), 4u);

  // So a second phone still has its fifth attempt answered, and only its sixth is locked.
  Phone q = NewPhone("Tablet");
  const proto::QR qr2 = NewOffer();
  const core::UUID link2 = Claim(q, qr2);
  (void)StartPake(q, qr2, link2, password_);
  auto fifth = AwaitPake(q);
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ(fifth->err, "");
  (void)StartPake(q, qr2, link2, password_);
  auto sixth = AwaitPake(q);
  ASSERT_TRUE(sixth.ok());
  EXPECT_EQ(sixth->err, "locked");
}

// A pending phone has ten minutes from its announcement. One case per test: the
// agent's clock runs ahead of the service's, so a later offer would look expired.
class PendingLifeTest : public PairingTest {
 protected:
  void ConfirmAfter(std::chrono::seconds after, bool pairs) {
    Phone p = NewPhone("Pixel");
    const proto::QR qr = NewOffer();
    const core::UUID link = Claim(p, qr);
    auto pake = StartPake(p, qr, link, password_);
    auto step3 = Step3For(p, pake);
    ASSERT_TRUE(step3);

    Jump(after);
    // The service tells the phone once the computer's new connection is in place; only
    // then is there somebody to relay to.
    const std::string pc = PCID().String();
    ASSERT_TRUE(p.ws->Await("presence", [&](const core::Json& m) {
                     return e2e::Str(m, "from") == pc && e2e::Member(m, "online") == true;
                   }).ok());
    SendPake(p, qr, link, *step3);
    if (pairs) {
      EXPECT_TRUE(p.ws->Await("link_active").ok());
      EXPECT_TRUE(AwaitEvent(agent::kEvPaired));
    } else {
      EXPECT_FALSE(AwaitPake(p, kQuiet).ok()) << "no answer";
      EXPECT_TRUE(Saved().phones.empty());
    }
  }
};

TEST_F(PendingLifeTest, AStepThreeAfter599SecondsPairs) { ConfirmAfter(599s, true); }
TEST_F(PendingLifeTest, AStepThreeAfter601SecondsIsIgnored) { ConfirmAfter(601s, false); }

TEST_F(PairingTest, ANewOfferDropsAPhoneMidExchange) {
  Phone p = NewPhone("Pixel");
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  auto pake = StartPake(p, qr, link, password_);
  auto step3 = Step3For(p, pake);
  ASSERT_TRUE(step3);

  (void)NewOffer();
  EXPECT_FALSE(Status()["pairing"]["scanned"].get<bool>());
  SendPake(p, qr, link, *step3);
  EXPECT_FALSE(AwaitPake(p, kQuiet).ok());
  EXPECT_TRUE(Saved().phones.empty());
}

TEST_F(PairingTest, AMessageFromAnotherPhoneOrLinkIsIgnored) {
  Phone p = NewPhone("Pixel");
  Phone other = NewPhone("Obcy");
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  // The service relays only between the two ends of a link, so these come through its
  // test road, as the service would hand them over.
  const cloud::PakeMsg start{.step = cloud::kPakeStart, .a = proto::B64(core::Bytes(48, 1))};
  for (const auto& [from, onLink] : std::vector<std::pair<core::UUID, core::UUID>>{
           {other.dev.id, link}, {p.dev.id, core::UUID::New()}}) {
    cloud::Msg m;
    m.t = "pake";
    m.from = from;
    m.link = onLink;
    m.data = cloud::EncodePakeMsg(start);
    ASSERT_FALSE(test_->SendWS(PCID(), *core::ParseJson(cloud::EncodeMsg(m))));
  }
  EXPECT_FALSE(AwaitPake(p, kQuiet).ok());
  EXPECT_TRUE(Saved().pair_fails.empty()) << "no attempt was counted";
}

TEST_F(PairingTest, RemovePhone) {
  Phone p = NewPhone("Pixel");
  const core::UUID link = PairPhone(p);

  // An unknown id: success, nothing changes.
  const agent::State before = Saved();
  EXPECT_EQ(Call("remove_phone", {{"id", core::UUID::New().String()}, {"blocked", false}}), "ok");
  EXPECT_EQ(Saved().phones.size(), 1u);
  EXPECT_EQ(Saved().history.size(), before.history.size());

  // The service answers "not_found": still a success, the phone is gone.
  ASSERT_FALSE(test_->Fail({.path = "/v1/links/" + link.String(), .count = 1, .status = 404, .method = "DELETE",
                            .error = "not_found"}));
  EXPECT_EQ(Call("remove_phone", {{"id", p.dev.id.String()}, {"blocked", true}}), "ok");
  const agent::State after = Saved();
  EXPECT_TRUE(after.phones.empty());
  EXPECT_EQ(historyKinds(after), (std::vector<std::string>{"paired", "blocked"}));
}

TEST_F(PairingTest, RemovePhoneWhileTheServiceIsDown) {
  Phone p = NewPhone("Pixel");
  (void)PairPhone(p);
  p.ws->Close();
  StopCloud();
  EXPECT_EQ(Call("remove_phone", {{"id", p.dev.id.String()}}), "ok");
  EXPECT_TRUE(Saved().phones.empty());
  EXPECT_EQ(historyKinds(Saved()), (std::vector<std::string>{"paired", "removed"}));
}

TEST_F(PairingTest, ALinkRevokedAtTheServiceRemovesThePhone) {
  Phone p = NewPhone("Pixel");
  const core::UUID link = PairPhone(p);
  ASSERT_FALSE(phoneAPI_.DeleteLink(e2e::Bg(), p.dev.token, link));
  EXPECT_TRUE(AwaitTrue([&] { return Saved().phones.empty(); }));
  const agent::State s = Saved();
  EXPECT_TRUE(s.phones.empty());
  EXPECT_EQ(historyKinds(s), (std::vector<std::string>{"paired", "removed"}));
}

TEST_F(PairingTest, PresenceDrivesOnlineAndLastSeen) {
  Phone p = NewPhone("Pixel");
  (void)PairPhone(p);
  auto phoneOnline = [&] { return statusPhone(Status(), p.dev.id)["online"].get<bool>(); };
  auto awaitPhone = [&](bool want) { return AwaitTrue([&] { return phoneOnline() == want; }); };

  p.ws->Close();
  ASSERT_TRUE(awaitPhone(false));
  // Less than a ping interval, so the agent's own connection is not found stale.
  clock_->Advance(20s);
  const core::Time back = clock_->Now();
  auto ws = phoneAPI_.DialWS(e2e::Bg(), p.dev.token);
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(awaitPhone(true)) << "presence true";
  EXPECT_EQ(statusPhone(Status(), p.dev.id)["last_seen"], core::Json(back));

  // "hello" after the agent's own reconnection lists the phone as online.
  std::size_t waits = clock_->LogSize();
  ASSERT_FALSE(test_->DropWS(PCID()));
  ASSERT_TRUE(AwaitOnline(false));
  EXPECT_FALSE(phoneOnline()) << "every phone is offline while the agent is";
  (void)EndNextWait(waits);
  ASSERT_TRUE(AwaitOnline(true));
  EXPECT_TRUE(awaitPhone(true));
}

// Announcements the service would never send, handed to the agent through its test road.
TEST_F(PairingTest, AnnouncementsWithBadKeysOrForATakenOfferAreDropped) {
  agent::testing::LogCapture log;
  Phone p = NewPhone("Pixel");
  const proto::QR qr = NewOffer();
  auto keys = e2e::DeviceKeys::New();
  auto sign = [&](const core::Bytes& msg) { return *cloud::Sign(keys.signPriv.span(), msg); };
  const core::Bytes shortKey(keys.dhPub.begin(), keys.dhPub.end() - 1);
  auto announce = [&](const std::string& name, const std::string& dhPub, const std::string& dhSig) {
    cloud::Msg m;
    m.t = "link_pending";
    m.from = core::UUID::New();
    m.link = core::UUID::New();
    m.data = core::RawJSON{core::DumpJson(core::Json{{"pairing_id", qr.PairingID.String()},
                                                     {"name", name},
                                                     {"sign_pub", proto::B64(keys.signPub)},
                                                     {"dh_pub", dhPub},
                                                     {"dh_sig", dhSig}})};
    ASSERT_FALSE(test_->SendWS(PCID(), *core::ParseJson(cloud::EncodeMsg(m))));
  };

  struct Case {
    const char* name;
    std::string dhPub, dhSig;
    bool logged;  // a key without a valid signature is logged; other junk is not
  } cases[] = {
      {"signature over the key without its label", proto::B64(keys.dhPub), proto::B64(sign(keys.dhPub)), true},
      {"31-byte key", proto::B64(shortKey), proto::B64(sign(cloud::DHSigMsg(shortKey))), false},
      {"signature of another key", proto::B64(keys.dhPub), proto::B64(sign(cloud::DHSigMsg(core::Bytes(32, 7)))),
       true},
      {"key with padding", proto::B64(keys.dhPub) + "=", proto::B64(sign(cloud::DHSigMsg(keys.dhPub))), false},
  };
  for (const auto& c : cases) announce(c.name, c.dhPub, c.dhSig);

  // The agent reads its connection in order: once the real phone's announcement is
  // through, the ones before it were handled.
  const core::UUID link = Claim(p, qr);
  auto scanned = AwaitEvent(agent::kEvScanned);
  ASSERT_TRUE(scanned);
  EXPECT_EQ((*scanned->data)["name"], "Pixel") << "none of the bad ones got the offer";
  const std::string bad = "parowanie: odrzucone zgłoszenie – klucz telefonu bez ważnego podpisu";
  int logged = 0;
  for (std::size_t at = log.text().find(bad); at != std::string::npos; at = log.text().find(bad, at + 1)) ++logged;
  EXPECT_EQ(logged, 2);

  // A second phone for the same offer, with valid keys, is ignored too.
  announce("Drugi", proto::B64(keys.dhPub), proto::B64(sign(cloud::DHSigMsg(keys.dhPub))));
  // The first phone goes on undisturbed, and its answer comes after the second
  // announcement was handled.
  (void)StartPake(p, qr, link, password_);
  auto answer = AwaitPake(p);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->err, "");
  EXPECT_EQ(Status()["pairing"]["phone_name"], "Pixel");
  EXPECT_EQ(std::count(Seen().begin(), Seen().end(), agent::kEvScanned), 1);
}

}  // namespace
}  // namespace qmh::pairing
