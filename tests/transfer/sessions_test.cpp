// The transfer manager with phones played in the test: which signals open sessions,
// which close them, and what the computer records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cloud/keys.h"
#include "fixture.h"

namespace qmh::transfer {
namespace {

using namespace std::chrono_literals;

// Builds the request a phone sends to list the shared folders; each test asks it through a dialed
// session to show that the session answers.
core::Json Folders() { return core::Json{{"op", "folders"}}; }

TEST_F(TransferTest, APairedPhoneIsServedAndItsVisitRecorded) {
  ShareFolder();
  Served s;
  ASSERT_NO_FATAL_FAILURE(ServePhone(s, "Pixel Anny"));
  auto& p = s.phone;
  // A listing with exactly one entry, named as ShareFolder shares it, shows that the paired phone
  // was served and not merely connected.
  auto folders = s.d->Ask(Folders());
  ASSERT_TRUE(folders.ok()) << folders.error().text();
  ASSERT_EQ((*folders)["folders"].size(), 1u);
  EXPECT_EQ((*folders)["folders"][0]["name"], "shared");

  auto ev = AwaitEvent(agent::kEvIncoming);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev->data)["id"], p.dev.id.String());
  EXPECT_EQ((*ev->data)["name"], "Pixel Anny");
  EXPECT_EQ((*ev->data)["ip"], "127.0.0.1");
  // One connected entry in history and a non-zero last_seen show that this single visit was
  // recorded.
  EXPECT_EQ(HistoryCount(agent::kHistConnected), 1u);
  EXPECT_FALSE(agent_->GetStatus().phones.at(0).last_seen.IsZero());
}

TEST_F(TransferTest, ASecondOfferReplacesTheFirstSessionAndIsRecordedOnce) {
  ShareFolder();
  Served s;
  ASSERT_NO_FATAL_FAILURE(ServePhone(s, "Pixel Anny"));
  auto& p = s.phone;
  const core::UUID link = s.link;
  auto& first = s.d;

  // The clock moves before the same phone redials the same link, so the second offer comes later
  // than the first.
  clock_->Advance(5s);
  auto second = Dial(p, link);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The first session closes once the second offer arrives, and the second session still answers
  // requests.
  EXPECT_TRUE(first->AwaitClosed());
  auto folders = second->Ask(Folders());
  ASSERT_TRUE(folders.ok()) << folders.error().text();
  EXPECT_EQ((*folders)["ok"], true);

  // Polled, since closing the first session is asynchronous; the count must settle at one and
  // history must not gain a second connection.
  EXPECT_TRUE(AwaitTrue([&] { return agent_->transfers().sessions() == 1; }));
  EXPECT_EQ(HistoryCount(agent::kHistConnected), 1u);
  (void)AwaitTrue([] { return false; }, 200ms);  // take the events queued so far
  // One incoming event among those taken shows that the replacement raised no second event.
  EXPECT_EQ(std::count(Seen().begin(), Seen().end(), agent::kEvIncoming), 1);
}

TEST_F(TransferTest, SignalsThatOpenNothing) {
  ShareFolder();
  auto p = NewPhone("Pixel Anny");
  (void)PairPhone(p);
  const std::string phone = p.dev.id.String();
  const std::string stranger = core::UUID::New().String();
  // The description is made up, so a session that opens on it fails during signalling and logs a
  // "sygnał" line.
  const core::Json offer = {{"kind", "offer"}, {"sdp", "v=0\r\n"}};
  const struct {
    const char* what;
    core::Json msg;
  } rows[] = {
      {"an offer of an unpaired device", {{"t", "signal"}, {"from", stranger}, {"data", offer}}},
      {"an offer without a sender", {{"t", "signal"}, {"data", offer}}},
      {"a candidate without a session",
       {{"t", "signal"}, {"from", phone}, {"data", {{"kind", "candidate"}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}}}},
      {"an empty kind", {{"t", "signal"}, {"from", phone}, {"data", {{"kind", ""}}}}},
      {"data that is no signal", {{"t", "signal"}, {"from", phone}, {"data", 5}}},
  };
  // Each row is sent before the real offer; none of them may open a session.
  for (const auto& r : rows) ServiceSays(r.msg);
  // Messages are handled in order: once this offer has opened a session, the rows
  // above have been dealt with.
  ServiceSays({{"t", "signal"}, {"from", phone}, {"data", offer}, {"ip", "127.0.0.1"}});
  // Its made-up description is refused by the one session it opened.
  ASSERT_TRUE(AwaitLog("transfer: sygnał:"));
  // Exactly one "sygnał" line means only the final offer reached a session; a session opened by
  // any row would have logged its own.
  EXPECT_EQ(LogCount("transfer: sygnał:"), 1u);
  EXPECT_EQ(HistoryCount(agent::kHistConnected), 1u);
  // The unpaired sender must never appear in history.
  for (const auto& h : agent_->GetStatus().history) EXPECT_NE(h.phone_id.String(), stranger);
  EXPECT_EQ(LogCount("transfer: start"), 0u);
}

TEST_F(TransferTest, APhoneWithAnotherStaticKeyIsTurnedAway) {
  ShareFolder();
  auto p = NewPhone("Pixel Anny");
  const core::UUID link = PairPhone(p);
  const e2e::DeviceKeys other = e2e::DeviceKeys::New();
  // The third argument replaces the phone's static key with one the computer never paired, so the
  // agent rejects it after dialing and closes the session.
  auto d = Dial(p, link, &other.dhPriv);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_TRUE(AwaitLog("transfer: klucz telefonu się nie zgadza – odrzucam"));
  EXPECT_TRUE(d->AwaitClosed());
  // The session count must fall to zero, not just the phone's side close.
  EXPECT_TRUE(AwaitTrue([&] { return agent_->transfers().sessions() == 0; }));
}

TEST_F(TransferTest, ChangesOfFoldersAndPhonesCloseOpenSessions) {
  ShareFolder();
  const std::string other = dir_.file("other");
  std::filesystem::create_directories(other);
  const struct {
    const char* what;
    std::function<void(const pairing::Phone&)> change;
    // Each row makes one change to the computer's setup while a phone is being served, and that
    // phone's session must close.
    const char* logged;  // empty: nothing in particular
  } rows[] = {
      {"another folder shared",
       [&](const pairing::Phone&) {
         // The original folder stays shared and a second one is added; the folder list itself
         // changes, so the open session has to close.
         ASSERT_TRUE(agent_->SetFolders({agent::FolderIn{folder_, false}, agent::FolderIn{other, true}}).ok());
       },
       ""},
      {"the phone removed",
       [&](const pairing::Phone& p) { ASSERT_FALSE(agent_->RemovePhone(e2e::Bg(), false, p.dev.id)); },
       "transfer: telefon usunięty – zamykam jego połączenie"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Served s;
    // The phone's name differs per row, so each row serves its own phone.
    ASSERT_NO_FATAL_FAILURE(ServePhone(s, std::string("Telefon ") + r.what));
    r.change(s.phone);
    EXPECT_TRUE(s.d->AwaitClosed());
    // An empty string's first character is '\0', so the first row checks only that the session
    // closed.
    if (*r.logged != 0) {
      EXPECT_TRUE(AwaitLog(r.logged));
    }
  }
}

TEST_F(TransferTest, PairingAgainWithAnotherKeyClosesTheOpenSession) {
  ShareFolder();
  Served s;
  ASSERT_NO_FATAL_FAILURE(ServePhone(s, "Pixel Anny"));
  auto& p = s.phone;
  auto& d = s.d;

  // The service holds a phone's keys from its registration, so a phone that comes back
  // with a new key is played here: its claim is kept from the computer (its connection
  // is silenced until the keep-alive replaces it), and the announcement it gets instead
  // carries the new key, properly signed.
  const proto::QR qr = NewOffer();
  ASSERT_FALSE(test_->SilenceWS(PCID()));
  const core::UUID again = Claim(p, qr);
  ASSERT_NO_FATAL_FAILURE(Jump(100s));
  const e2e::DeviceKeys fresh = e2e::DeviceKeys::New();
  // The announcement is signed with the phone's existing signing key but carries a fresh DH key,
  // so it verifies against the keys the service already holds.
  auto wire = cloud::Keys{p.dev.keys.signPriv, fresh.dhPub}.wire();
  ASSERT_TRUE(wire.ok());
  core::Json data = *wire;
  data["pairing_id"] = qr.PairingID.String();
  data["name"] = "Pixel Anny";
  ServiceSays({{"t", "link_pending"}, {"from", p.dev.id.String()}, {"link", again.String()}, {"data", data}});
  ASSERT_TRUE(AwaitEvent(agent::kEvScanned).has_value());
  // The three PAKE steps complete the new pairing; only after kEvPaired is the old session
  // expected to close.
  auto pake = StartPake(p, qr, again, password_);
  auto step3 = Step3For(p, pake);
  ASSERT_TRUE(step3.has_value());
  SendPake(p, qr, again, *step3);
  ASSERT_TRUE(AwaitEvent(agent::kEvPaired).has_value());

  EXPECT_TRUE(d->AwaitClosed());
  EXPECT_TRUE(AwaitLog("transfer: telefon usunięty – zamykam jego połączenie"));
  // The stored phone now holds the fresh DH key, which shows that pairing again replaced the key
  // instead of adding a second phone.
  EXPECT_EQ(Saved().phones.at(0).dh_pub.bytes, fresh.dhPub);
}

class IdleTransferTest : public TransferTest {
 protected:
  // A 600 ms idle limit lets a served phone that never sends a request be closed within the test's
  // 5 s wait.
  IdleTransferTest() { limits_.idle = 600ms; }
};

TEST_F(IdleTransferTest, AChannelThePhoneStopsTalkingOnIsClosed) {
  ShareFolder();
  Served s;
  ASSERT_NO_FATAL_FAILURE(ServePhone(s, "Pixel Anny"));
  EXPECT_TRUE(s.d->AwaitClosed(5s));
  EXPECT_TRUE(AwaitLog("brak żądań"));
}

class TurnTransferTest : public TransferTest {
 protected:
  // The cloud and the agent point at the same local address, for TURN and for STUN, so the test
  // can read both ICE entries.
  std::vector<std::string> CloudOptions() const override {
    return {"-test-api", "-turn-url", "turn:127.0.0.1:3478", "-turn-secret", "sekret-testowy"};
  }
  void AgentOptions(agent::Options& o) override {
    TransferTest::AgentOptions(o);
    o.Stun = "127.0.0.1:3478";
  }
};

TEST_F(TurnTransferTest, WithTheTurnRoadFailingOnlyStunRemainsOnceCredentialsExpire) {
  auto& x = agent_->transfers();
  // Only the STUN entry exists until the first refresh fetches TURN credentials.
  ASSERT_EQ(x.ice().size(), 1u) << "no TURN before the first offer";
  x.refreshTurn();
  auto ice = x.ice();
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(ice[1].urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_FALSE(ice[1].username.empty());

  // 1000 failures outlast every refresh in this test, so the TURN road stays down.
  ASSERT_FALSE(test_->Fail({.path = "/v1/turn", .count = 1000, .status = 503}));
  // This leaves 60 s until expiry; the refresh asks the service, fails and logs, but keeps the
  // still-valid entry.
  clock_->Advance(std::chrono::hours(24) - 60s);  // within the refresh margin
  x.refreshTurn();
  EXPECT_TRUE(AwaitLog("transfer: TURN niedostępny (tylko P2P)"));
  EXPECT_EQ(x.ice().size(), 2u) << "the old credentials stay until they expire";
  // 61 s more passes expiry by one second, so ice() drops the TURN entry and only STUN remains.
  clock_->Advance(61s);
  ice = x.ice();
  ASSERT_EQ(ice.size(), 1u);
  EXPECT_EQ(ice[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

// Every offer asks for TURN again while the road fails: one line when it begins to
// fail, one when it works again, one when it fails again.
TEST_F(TurnTransferTest, AFailingTurnRoadIsLoggedWhenItChanges) {
  auto& x = agent_->transfers();
  // Three failures across three refreshes give one "niedostępny" line, because only the change to
  // failing is logged.
  ASSERT_FALSE(test_->Fail({.path = "/v1/turn", .count = 3, .status = 503}));
  for (int i = 0; i < 3; ++i) x.refreshTurn();
  EXPECT_EQ(LogCount("transfer: TURN niedostępny"), 1u);
  // The fourth refresh succeeds, adds TURN back and logs recovery once.
  x.refreshTurn();
  ASSERT_EQ(x.ice().size(), 2u);
  EXPECT_EQ(LogCount("transfer: TURN znowu dostępny"), 1u);
  ASSERT_FALSE(test_->Fail({.path = "/v1/turn", .count = 2, .status = 503}));
  // Moving into the refresh margin makes the next two refreshes ask the service again, so both hit
  // the two new failures but log only one more line.
  clock_->Advance(std::chrono::hours(24) - 60s);  // within the refresh margin
  x.refreshTurn();
  x.refreshTurn();
  EXPECT_EQ(LogCount("transfer: TURN niedostępny"), 2u);
  EXPECT_EQ(LogCount("transfer: TURN znowu dostępny"), 1u);
}

}  // namespace
}  // namespace qmh::transfer
