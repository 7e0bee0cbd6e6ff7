/*
 * Tests ChoosePairing against a table of pairings and names, then Dial end to end over the real
 * service fixture, with PlayedComputer acting as the computer. DialTest's SetUp creates an owner,
 * pairs its phone and computer, and fills a State the way the phone keeps it. Each Dial test first
 * starts a PlayedComputer, whose answerer session exchanges signals through the owner's computer
 * WebSocket, runs the Noise responder with a chosen prologue and serves file requests. After the
 * phone closes, the test joins it with Wait and checks where the computer's side stopped.
 */
#include "dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "clouddev/fixture.h"
#include "core/testing.h"
#include "fileproto/serve.h"
#include "files.h"
#include "filesrv/testing.h"
#include "proto/proto.h"
#include "rtc/session.h"
#include "securechan/chan.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using e2e::Member;
using e2e::Str;
using testing::PrintTo;

// Two fresh UUIDs, the given name and fixed 32-byte keys, so in the choice tests only the name and
// the id tell pairings apart.
Pairing Computer(const std::string& name) {
  return Pairing{core::UUID::New(), core::UUID::New(), name, core::Bytes(32, 1), core::Bytes(32, 2), {}};
}

struct ChooseCase {
  std::string name;
  std::vector<std::string> paired;  // computer names
  std::string which;                // "#i": the id of pairing i, upper case
  int want = -1;                    // the pairing chosen; -1: an error
  bool ambiguous = false;
  std::size_t candidates = 0;
};

class ChoosePairingTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChoosePairingTest, Chooses) {
  const ChooseCase& c = GetParam();
  State s;
  for (const auto& n : c.paired) s.pairings.push_back(Computer(n));
  std::string which = c.which;
  // "#i" takes a single digit as the pairing index and turns that pairing's id into upper case, so
  // ById also checks that the id matches regardless of letter case.
  if (which.starts_with("#")) {
    which = s.pairings[static_cast<std::size_t>(which[1] - '0')].computerID.String();
    for (char& ch : which) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  auto got = ChoosePairing(s, which);
  if (c.want >= 0) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->computerID, s.pairings[static_cast<std::size_t>(c.want)].computerID);
    return;
  }
  ASSERT_FALSE(got.ok());
  const ComputerChoice* choice = got.error().As<ComputerChoice>();
  // With no pairings at all the error is kNotPaired and carries no ComputerChoice detail.
  if (c.paired.empty()) {
    EXPECT_TRUE(got.error().Is(kNotPaired));
    EXPECT_EQ(choice, nullptr);
    return;
  }
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->ambiguous, c.ambiguous);
  EXPECT_EQ(choice->candidates.size(), c.candidates);
}

// "biurko" picks pairing 0 as its only case-blind match. "Laptop" among "laptop" and "Laptop"
// picks the exact match, 1. "LAPTOP" matches neither exactly but two case-blind, so it is
// ambiguous with 2 candidates. "Serwer" matches nothing and is not ambiguous, and all 2 pairings
// are offered.
INSTANTIATE_TEST_SUITE_P(All, ChoosePairingTest,
                         ::testing::Values(ChooseCase{"NotPaired", {}, ""}, ChooseCase{"TheOnlyOne", {"Biurko"}, "", 0},
                                           ChooseCase{"SeveralNeedAChoice", {"Biurko", "Laptop"}, "", -1, true, 2},
                                           ChooseCase{"ById", {"Biurko", "Laptop"}, "#1", 1},
                                           ChooseCase{"ByName", {"Biurko", "Laptop"}, "Laptop", 1},
                                           ChooseCase{"ByNameInOtherCase", {"Biurko", "Laptop"}, "biurko", 0},
                                           ChooseCase{"CaseTellsTwoApart", {"laptop", "Laptop"}, "Laptop", 1},
                                           ChooseCase{
                                               "SameNameTwice", {"Laptop", "Biurko", "laptop"}, "LAPTOP", -1, true, 2},
                                           ChooseCase{"Unknown", {"Biurko", "Laptop"}, "Serwer", -1, false, 2}),
                         [](const auto& tp) { return tp.param.name; });

// ---- Over the real service, the test playing the computer ----

rtc::Config Loopback() {
  // ICE is limited to the loopback address, as is the phone's side through opt_.bind.
  rtc::Config c;
  c.localAddresses = {"127.0.0.1"};
  return c;
}

// The computer's side of one connection: answers the phone's offer through the service,
// runs the Noise responder with `prologue` and serves the file requests on the channel.
class PlayedComputer {
 public:
  PlayedComputer(e2e::Owner& o, core::Bytes prologue, const filesrv::Server& server)
      : o_(o), prologue_(std::move(prologue)), server_(server) {}
  // Joins both threads, which use o_ and session_, before the members they capture are destroyed.
  ~PlayedComputer() { Wait(); }

  void Start() {
    // Each signal the answerer produces goes to the phone through the computer's WebSocket,
    // addressed by the phone's device id.
    auto s = rtc::Session::NewAnswerer(Loopback(), [this](const rtc::Signal& sig) {
      return o_.pcWS->Send(core::Json{{"t", "signal"}, {"to", o_.phone.id.String()}, {"data", sig.ToJson()}});
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    session_ = std::move(*s);
    // The pump feeds the session every signal sent from the phone, drops any it cannot parse, and
    // ends once Await fails after Serve closes the WebSocket.
    pump_ = std::thread([this] {
      for (;;) {
        auto m = o_.pcWS->Await("signal", [&](const core::Json& j) { return Str(j, "from") == o_.phone.id.String(); });
        if (!m.ok()) return;
        auto sig = rtc::Signal::FromJson(Member(*m, "data"));
        if (sig.ok()) (void)session_->Handle(*sig);
      }
    });
    serve_ = std::thread([this] { Serve(); });
  }
  // Until the phone closed the channel (or the handshake failed).
  void Wait() {
    if (serve_.joinable()) serve_.join();
    if (pump_.joinable()) pump_.join();
  }

  core::Error failure;  // where the computer's side stopped, if not at the phone's close
  core::Bytes peerStatic;

 private:
  void Serve() {
    // Forty seconds, the same as the phone's default kDialLimit, for the data channel to open.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(40));
    auto conn = session_->Connect(ctx);
    cancel();
    // Signalling is done once the channel is open; closing it also ends the pump.
    o_.pcWS->Close();
    if (!conn.ok()) {
      failure = conn.error();
      return;
    }
    std::shared_ptr<core::MessageStream> stream = std::move(*conn);
    // Noise responder with the computer's DH keys; a prologue other than the phone's makes this
    // fail, and the stream is then closed.
    auto accepted = securechan::Accept(stream, securechan::Keys{o_.pc.keys.dhPriv, o_.pc.keys.dhPub}, prologue_);
    if (!accepted.ok()) {
      failure = accepted.error();
      (void)stream->Close();
      return;
    }
    // Kept so the test can check that the handshake authenticated the phone's own DH key.
    peerStatic = accepted->peerStatic;
    // Serves until the phone closes; the server's result is ignored, and success shows as failure
    // staying ok.
    fileproto::ChanTransport t(*accepted->chan);
    (void)fileproto::Serve(t, server_, nullptr);
    (void)accepted->chan->Close();
  }

  e2e::Owner& o_;
  core::Bytes prologue_;
  const filesrv::Server& server_;
  std::unique_ptr<rtc::Session> session_;
  std::thread pump_, serve_;
};

class DialTest : public e2e::CloudTest {
 protected:
  void SetUp() override {
    e2e::CloudTest::SetUp();
    if (HasFatalFailure()) return;
    auto o = NewOwner();
    ASSERT_OK(o);
    owner_ = std::move(*o);
    auto link = Pair(owner_);
    ASSERT_OK(link);
    link_ = *link;
    phone_.server = svc_->Base();
    phone_.deviceID = owner_.phone.id;
    phone_.signPriv = owner_.phone.keys.signPriv;
    phone_.dhPriv = owner_.phone.keys.dhPriv;
    // The phone's single pairing describes the real paired computer: its id, the link from Pair,
    // its name and public keys.
    phone_.pairings = {
        Pairing{owner_.pc.id, link_, owner_.pc.name, owner_.pc.keys.signPub, owner_.pc.keys.dhPub, core::Time::Now()}};
    opt_.bind = {"127.0.0.1"};
  }

  // Binds the link and both signing keys; passing any other link yields a prologue the phone's
  // handshake will not accept.
  core::Bytes Prologue(const core::UUID& link) const {
    return proto::TransferPrologue(link, owner_.pc.keys.signPub, owner_.phone.keys.signPub);
  }
  // Dial's failure detail, or a test failure.
  DialFailure FailureOf(const core::Result<std::unique_ptr<Connection>>& r) {
    EXPECT_FALSE(r.ok());
    const DialFailure* f = r.ok() ? nullptr : r.error().As<DialFailure>();
    EXPECT_NE(f, nullptr) << (r.ok() ? "connected" : r.error().text());
    // When no DialFailure is present, EXPECT_NE has already failed the test; a default DialFailure
    // (step kNetwork) is returned only so the caller has something to compare.
    return f != nullptr ? *f : DialFailure{};
  }

  e2e::Owner owner_;
  core::UUID link_;
  State phone_;
  DialOptions opt_;
  filesrv::testing::Tree tree_;
  filesrv::Server server_ = filesrv::Server::New({{"f1", tree_.path(), "Dom", false}});
};

TEST_F(DialTest, ReachesTheComputerThroughTheService) {
  // Three whole chunks plus 123 bytes, so the download spans several chunks and ends in a partial
  // one, filled with a position-dependent pattern rather than zeros.
  std::string big(3 * kChunk + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  tree_.file("docs/big.bin", big);
  PlayedComputer pc(owner_, Prologue(link_), server_);
  // Started before Dial, so the answerer and pump are already waiting for the phone's offer.
  ASSERT_NO_FATAL_FAILURE(pc.Start());

  auto conn = Dial(e2e::Bg(), phone_, phone_.pairings[0], opt_);
  ASSERT_OK(conn);
  Files files(**conn);
  auto folders = files.Folders();
  ASSERT_OK(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].Name, "Dom");
  core::testing::TempDir local;
  auto got = files.Get("f1", "docs/big.bin", local.at("big.bin"));
  ASSERT_OK(got);
  EXPECT_TRUE(core::testing::ReadFile(local.at("big.bin")) == big);

  (void)(*conn)->Close();
  pc.Wait();
  EXPECT_TRUE(pc.failure.ok()) << pc.failure.text();
  EXPECT_EQ(pc.peerStatic, owner_.phone.keys.dhPub);
}

// The prologue binds the link and both signing keys: a computer that means another link
// does not complete the handshake, and the phone says so instead of sending requests.
TEST_F(DialTest, AHandshakeForAnotherLinkFails) {
  PlayedComputer pc(owner_, Prologue(core::UUID::New()), server_);
  ASSERT_NO_FATAL_FAILURE(pc.Start());
  auto conn = Dial(e2e::Bg(), phone_, phone_.pairings[0], opt_);
  EXPECT_EQ(FailureOf(conn).step, DialFailure::kHandshake);
  pc.Wait();
  EXPECT_FALSE(pc.failure.ok());
}

TEST_F(DialTest, AnOfflineComputerIsToldAtOnce) {
  // Closing the computer's WebSocket makes the service report it offline; waiting for that
  // presence message keeps Dial from racing it, so the service reliably refuses with "offline".
  owner_.pcWS->Close();
  ASSERT_OK(owner_.phoneWS->Await("presence", [&](const core::Json& m) {
    return Str(m, "from") == owner_.pc.id.String() && Member(m, "online") == false;
  }));
  opt_.limit = std::chrono::seconds(20);
  auto conn = Dial(e2e::Bg(), phone_, phone_.pairings[0], opt_);
  const DialFailure f = FailureOf(conn);
  EXPECT_EQ(f.step, DialFailure::kService);
  EXPECT_EQ(f.code, "offline");
}

// The fixture's service offers no TURN, so relay-only fails at the token stage with the service's
// 503 before any signalling.
TEST_F(DialTest, RelayOnlyWithoutTurnFailsBeforeSignalling) {
  opt_.relayOnly = true;
  auto conn = Dial(e2e::Bg(), phone_, phone_.pairings[0], opt_);
  const DialFailure f = FailureOf(conn);
  EXPECT_EQ(f.step, DialFailure::kTurn);
  EXPECT_EQ(e2e::Describe(f.cause), "503 turn_unavailable");
}

}  // namespace
}  // namespace qmh::phone
