/*
 * Runs the agent's cloud session loop on a thread of the test and plays phones against the real
 * service. LoopTest hands the agent a fake clock (unless `fakeClock_` is false), a network-change
 * trigger and an adjustable random source. It subscribes to the agent's events, and its wait
 * helpers drain that queue while they poll a condition. PairingTest registers a phone, dials its
 * WebSocket and waits until the computer is online. Pairing then runs in order: offer, claim, the
 * "scanned" event, PAKE step 1, step 2 with its check, step 3, and "link_active" and "paired".
 */
#include "fixture.h"

#include <openssl/sha.h>

#include "proto/proto.h"
#include "proto/secrets.h"

namespace qmh::pairing {

using namespace std::chrono_literals;

void LoopTest::AgentOptions(agent::Options& o) {
  // With the system's clocks, the agent keeps whatever clock `o` already holds.
  if (fakeClock_) o.Clock = clock_;
  o.NetChanges = net_;
  // Reads `random_` on each call, so a test can change the jitter while the loop runs.
  o.Random = [this] { return random_.load(); };
}

void LoopTest::SetUp() {
  // Made before the base SetUp, so they already exist whenever AgentOptions hands them over.
  clock_ = std::make_shared<agent::testing::FakeClock>();
  net_ = std::make_shared<core::Trigger>();
  setup::SetupTest::SetUp();
  if (HasFatalFailure()) return;
  // Subscribed only once the base SetUp has made `agent_`; events from before this are not queued
  // here.
  auto [q, end] = agent_->Subscribe();
  events_ = q;
  unsubscribe_ = end;
  email_ = NewEmail();
}

void LoopTest::TearDown() {
  // Joined first, so the loop thread no longer runs `agent_` while the subscription and the base
  // fixture are torn down.
  StopLoop();
  if (unsubscribe_) unsubscribe_();
  setup::SetupTest::TearDown();
}

void LoopTest::StartLoop() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_ = cancel;
  // The context is copied into the thread; `stop_` cancels it, which ends Run.
  loop_ = std::thread([this, ctx = ctx] { agent_->Run(ctx); });
}

void LoopTest::StartAndSetUp() {
  // On the system's clocks, setup comes first and the loop then finds the computer set up; nothing
  // is counted in `after_`.
  if (!fakeClock_) {
    SetUpComputer(email_, password_);
    StartLoop();
    return;
  }
  StartLoop();
  auto idle = clock_->AwaitWait("wait");
  ASSERT_TRUE(idle.has_value()) << "the loop does not wait for setup";
  // The idle wait for setup is one hour long. If it has index 0, `after_` becomes 1, so
  // EndNextWait skips it.
  ASSERT_EQ(idle->length, std::chrono::hours(1));
  after_ = idle->index + 1;
  SetUpComputer(email_, password_);
}

void LoopTest::StopLoop() {
  // Returns at once if the loop never started or was already joined, so calling it twice joins
  // only once.
  if (!loop_.joinable()) return;
  stop_();
  loop_.join();
}

std::optional<agent::Event> LoopTest::take(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), limit);
  auto ev = events_->Pop(ctx);
  // Ends the timeout context at once. `ev` is empty if nothing arrived in time.
  cancel();
  if (ev) seen_.push_back(ev->type);
  return ev;
}

bool LoopTest::AwaitTrue(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    (void)take(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(left), 200ms));
  }
  return true;
}

bool LoopTest::AwaitOnline(bool want, std::chrono::milliseconds limit) {
  return AwaitTrue([&] { return agent_->GetStatus().online == want; }, limit);
}

std::optional<agent::Event> LoopTest::AwaitEvent(const std::string& type, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto ev = take(left);
    // A timeout ends the search. Events with other names are used up, but their names stay in
    // `seen_`.
    if (!ev) return std::nullopt;
    if (ev->type == type) return ev;
  }
}

std::chrono::nanoseconds LoopTest::EndNextWait(std::size_t& after) {
  auto w = clock_->AwaitWait("wait", after);
  // Advancing by exactly the wait's length ends that wait. On failure the test is marked failed
  // and a zero length is returned.
  EXPECT_TRUE(w.has_value()) << "the loop never waited";
  if (!w) return {};
  after = w->index + 1;
  clock_->Advance(w->length);
  return w->length;
}

void LoopTest::Jump(std::chrono::seconds d) {
  // Taken before the jump, so only the reconnection wait begun after it is ended.
  std::size_t after = clock_->LogSize();
  clock_->Advance(d);
  ASSERT_TRUE(AwaitOnline(false)) << "the connection outlived " << d.count() << " s of silence";
  (void)EndNextWait(after);
  ASSERT_TRUE(AwaitOnline(true));
}

void PairingTest::SetUp() {
  LoopTest::SetUp();
  if (HasFatalFailure()) return;
  StartAndSetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(AwaitOnline(true));
  phoneAPI_ = cloud::PhoneClient::New(svc_->Base());
  // Gives `session_`, which NewPhone uses to register phones.
  auto session = cloud_.Login(e2e::Bg(), email_, password_);
  ASSERT_TRUE(session.ok()) << session.error().text();
  session_ = *session;
}

Phone PairingTest::NewPhone(const std::string& name) {
  Phone p;
  p.dev.keys = e2e::DeviceKeys::New();
  p.dev.name = name;
  auto id = phoneAPI_.Register(e2e::Bg(), session_, name, p.dev.keys.signPriv.span(), p.dev.keys.dhPub);
  EXPECT_TRUE(id.ok()) << id.error().text();
  // Each failed step returns the phone as filled so far; if dialing failed, `ws` stays null.
  if (!id.ok()) return p;
  p.dev.id = *id;
  auto token = phoneAPI_.DeviceToken(e2e::Bg(), p.dev.keys.signPriv.span(), p.dev.id);
  EXPECT_TRUE(token.ok()) << token.error().text();
  if (!token.ok()) return p;
  p.dev.token = token->token;
  auto ws = phoneAPI_.DialWS(e2e::Bg(), p.dev.token);
  EXPECT_TRUE(ws.ok()) << ws.error().text();
  if (!ws.ok()) return p;
  p.ws = std::make_unique<e2e::Socket>(std::move(ws).value());
  auto hello = p.ws->Await("hello");
  EXPECT_TRUE(hello.ok());
  // The service must hold the computer's connection before the phone claims an offer,
  // or the announcement has nobody to go to.
  const std::string pc = PCID().String();
  bool pcOnline = false;
  // The computer's presence in "hello" is enough. Only when it is not listed as online does the
  // phone wait for a "presence" message.
  if (hello.ok()) {
    for (const auto& peer : e2e::Member(*hello, "peers")) {
      if (e2e::Str(peer, "id") == pc && e2e::Member(peer, "online") == true) pcOnline = true;
    }
  }
  if (!pcOnline) {
    EXPECT_TRUE(p.ws->Await("presence", [&](const core::Json& m) {
                     return e2e::Str(m, "from") == pc && e2e::Member(m, "online") == true;
                   }).ok());
  }
  return p;
}

proto::QR PairingTest::NewOffer() {
  core::Json view;
  EXPECT_EQ(Call("new_pairing", nullptr, &view), "ok");
  auto qr = proto::ParseQR(view.value("qr", ""));
  EXPECT_TRUE(qr.ok()) << (qr.ok() ? "" : qr.error().text());
  // An empty QR when the text does not parse.
  return qr.ok() ? std::move(qr).value() : proto::QR{};
}

core::UUID PairingTest::Claim(Phone& p, const proto::QR& qr) {
  auto claim = proto::ClaimKey(qr.Secret);
  EXPECT_TRUE(claim.ok());
  auto link = phoneAPI_.Claim(e2e::Bg(), p.dev.token, qr.PairingID, claim->span());
  EXPECT_TRUE(link.ok()) << link.error().text();
  return link.ok() ? *link : core::UUID{};
}

core::SecretBytes PairingTest::PakePassword(const proto::QR& qr, const std::string& password) {
  // Keyed by computer and password, so the same password for another computer is derived anew.
  const std::string key = qr.DeviceID.String() + "/" + password;
  auto it = pwSecrets_.find(key);
  if (it == pwSecrets_.end()) {
    auto secret = proto::PasswordSecret(password, qr.DeviceID);
    EXPECT_TRUE(secret.ok());
    it = pwSecrets_.emplace(key, std::move(secret).value()).first;
  }
  auto pw = proto::PakePassword(it->second.span(), qr.Secret);
  EXPECT_TRUE(pw.ok());
  return std::move(pw).value();
}

proto::PakeContext PairingTest::Context(const Phone& p, const proto::QR& qr, const core::UUID& link) const {
  return proto::PakeContext{p.dev.keys.signPub, qr.PCSignPub, qr.PairingID, link};
}

void PairingTest::SendPake(Phone& p, const proto::QR& qr, const core::UUID& link, const cloud::PakeMsg& m) {
  cloud::Msg env;
  env.t = "pake";
  env.to = qr.DeviceID;
  env.link = link;
  env.data = cloud::EncodePakeMsg(m);
  // SendText gives nothing on success, so any send error fails the test here.
  ASSERT_FALSE(p.ws->SendText(cloud::EncodeMsg(env)));
}

core::Result<cloud::PakeMsg> PairingTest::AwaitPake(Phone& p, std::chrono::milliseconds limit) {
  auto m = p.ws->Await("pake", {}, limit);
  if (!m.ok()) return m.error();
  // The "data" member is serialized again as raw JSON for the decoder.
  return cloud::DecodePakeMsg(core::RawJSON{core::DumpJson(e2e::Member(*m, "data"))});
}

proto::PhonePake PairingTest::StartPake(Phone& p, const proto::QR& qr, const core::UUID& link,
                                        const std::string& password) {
  const core::SecretBytes pw = PakePassword(qr, password);
  auto pake = proto::PhonePake::Start(pw.span(), Context(p, qr, link));
  EXPECT_TRUE(pake.ok());
  cloud::PakeMsg step1;
  step1.step = cloud::kPakeStart;
  step1.a = proto::B64(pake->A());
  SendPake(p, qr, link, step1);
  return std::move(pake).value();
}

std::optional<cloud::PakeMsg> PairingTest::Step3For(Phone& p, const proto::PhonePake& pake) {
  auto step2 = AwaitPake(p);
  EXPECT_TRUE(step2.ok()) << (step2.ok() ? "" : step2.error().text());
  if (!step2.ok()) return std::nullopt;
  auto b = proto::UnB64(step2->b);
  auto c = proto::UnB64(step2->c);
  // A bad encoding or a failed confirmation yields nothing without an expectation failing, so
  // tests with a wrong password can expect this.
  if (!b.ok() || !c.ok()) return std::nullopt;
  auto done = pake.Finish(*b, *c);
  if (!done.ok()) return std::nullopt;
  return cloud::PakeMsg{.step = cloud::kPakeConfirm, .c = proto::B64(done->confirm)};
}

core::UUID PairingTest::PairPhone(Phone& p) {
  const proto::QR qr = NewOffer();
  const core::UUID link = Claim(p, qr);
  // The agent reports the scan after the claim and before the PAKE begins.
  EXPECT_TRUE(AwaitEvent(agent::kEvScanned).has_value());
  auto pake = StartPake(p, qr, link, password_);
  auto step3 = Step3For(p, pake);
  EXPECT_TRUE(step3.has_value());
  if (!step3) return {};
  SendPake(p, qr, link, *step3);
  EXPECT_TRUE(p.ws->Await("link_active").ok());
  EXPECT_TRUE(AwaitEvent(agent::kEvPaired).has_value());
  return link;
}

core::UUID PairingTest::PCID() { return Saved().device_id; }

}  // namespace qmh::pairing
