/*
 * Tests the phone's side of pairing at three levels: the PAKE steps run in-process against proto's
 * computer-side functions, CheckComputer's judgement of the computer's link record, and the whole
 * Pair call against the cloud service with the test playing the computer. The in-process tests
 * build an Offer, start a PhoneExchange, pass its step 1 to Respond for the computer's reply, and
 * wrap that reply with Step2 for HandleAnswer. The cloud tests run Pair on a second thread through
 * std::async while the main thread plays the computer in order: await the claim, await step 1,
 * answer, then confirm and approve. The parameterised tables change one input per case and name
 * each instance after it.
 */
#include "pairing.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "cloud/keys.h"
#include "login.h"
#include "proto/proto.h"
#include "proto/secrets.h"
#include "testfixture.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

// ---- The steps alone, against the computer's side of proto in-process ----

core::Bytes Random(std::size_t n) {
  // Fresh random bytes of length n, used both for real secrets and for deliberately wrong ones,
  // such as another password secret or another computer key.
  core::Bytes b(n);
  core::RandomBytes(b.data(), b.size());
  return b;
}

// A phone with freshly generated signing and DH keys under a new device id; the keys are moved out
// of k, so k is not used afterwards.
State PhoneState() {
  DeviceKeys k = NewDeviceKeys();
  State s;
  s.server = "http://127.0.0.1:1";
  s.deviceID = core::UUID::New();
  s.signPriv = std::move(k.signPriv);
  s.dhPriv = std::move(k.dhPriv);
  return s;
}

// Everything one exchange needs: a phone, a QR with two fresh UUIDs, a random secret and a random
// computer signing key, a link id and the phone's password secret.
struct Offer {
  State phone = PhoneState();
  proto::QR qr{"http://127.0.0.1:1", core::UUID::New(), core::UUID::New(), Random(32), Random(32)};
  core::UUID link = core::UUID::New();
  core::Bytes pwSecret = Random(32);

  // The binding both sides must agree on: phone key, computer key, pairing id and link. Respond
  // takes its context separately, so a case can give the computer a different one and expect a
  // mismatch.
  proto::PakeContext Context() const { return {phone.SignPub(), qr.PCSignPub, qr.PairingID, link}; }
  // Each call starts a new exchange from the same inputs, so every test gets its own.
  core::Result<PhoneExchange> Start() const { return PhoneExchange::Start(phone, qr, link, pwSecret); }
};

// Decodes the pake payload of step 1 and base64url-decodes its a field; on any failure it records
// a non-fatal failure and returns empty bytes, so the caller's own checks fail too.
core::Bytes DataA(const cloud::Msg& step1) {
  auto p = cloud::DecodePakeMsg(step1.data);
  EXPECT_TRUE(p.ok());
  auto a = proto::UnB64(p.ok() ? p->a : "");
  return a.ok() ? *a : core::Bytes();
}

// The computer's response to step 1 with its own idea of password and context.
proto::PCResponse Respond(const Offer& o, const cloud::Msg& step1, std::span<const uint8_t> pwSecret,
                          const proto::PakeContext& c) {
  // The computer's password is derived from its password secret and the QR's secret, as the phone
  // derives its own; passing another pwSecret yields another password.
  auto pw = proto::PakePassword(pwSecret, o.qr.Secret);
  EXPECT_TRUE(pw.ok());
  // EXPECT instead of ASSERT because ASSERT can only be used in functions returning void.
  auto r = proto::PCRespond(pw->bytes(), DataA(step1), c);
  EXPECT_TRUE(r.ok()) << r.error().text();
  // The response carries B, the confirmation and the computer's PAKE state, which a later test
  // uses to verify the phone's step 3.
  return std::move(r).value();
}

// Wraps the computer's response as a step 2 message, with B and the confirmation
// base64url-encoded.
cloud::PakeMsg Step2(const proto::PCResponse& r) {
  cloud::PakeMsg p;
  p.step = cloud::kPakeAnswer;
  p.b = proto::B64(r.B);
  p.c = proto::B64(r.confirm);
  return p;
}

// Step 1 must be a "pake" message to the QR's device on the offer's link, and its a field must
// decode to 48 bytes.
TEST(PhoneExchange, MessagesHaveTheAgreedShape) {
  Offer o;
  auto ex = o.Start();
  ASSERT_TRUE(ex.ok()) << ex.error().text();
  const cloud::Msg s1 = ex->Step1();
  EXPECT_EQ(s1.t, "pake");
  EXPECT_EQ(s1.to, o.qr.DeviceID);
  EXPECT_EQ(s1.link, o.link);
  EXPECT_EQ(DataA(s1).size(), 48u);
  // Step 9 carries nothing but its number.
  EXPECT_EQ(ex->Abandon().data.text, R"({"step":9})");
  // Step 9 is addressed exactly like step 1.
  EXPECT_EQ(ex->Abandon().to, o.qr.DeviceID);
  EXPECT_EQ(ex->Abandon().link, o.link);
}

// An honest run: the phone's step 3 confirmation passes the computer's PCVerify, and both sides
// hold the same session key.
TEST(PhoneExchange, ConfirmedAnswerGivesAStep3TheComputerAccepts) {
  Offer o;
  auto ex = o.Start();
  ASSERT_TRUE(ex.ok());
  const proto::PCResponse r = Respond(o, ex->Step1(), o.pwSecret, o.Context());
  const Answer a = ex->HandleAnswer(Step2(r));
  ASSERT_EQ(a.kind, Answer::kConfirmed) << a.error.text();
  // Step3 is built from the session that the confirmed answer returned.
  auto step3 = cloud::DecodePakeMsg(ex->Step3(a.session).data);
  ASSERT_TRUE(step3.ok());
  EXPECT_EQ(step3->step, cloud::kPakeConfirm);
  auto c = proto::UnB64(step3->c);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(r.pake.PCVerify(*c));
  EXPECT_EQ(a.session.key.bytes(), r.pake.key.bytes());
}

// One HandleAnswer case; retryAfter defaults to 0, which every case except Locked expects.
struct AnswerCase {
  std::string name;
  // Makes the step 2 payload from the offer and the phone's step 1.
  std::function<cloud::PakeMsg(const Offer&, const cloud::Msg&)> make;
  Answer::Kind want;
  int64_t retryAfter = 0;
};

class HandleAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Besides the kind, this checks that an error is set exactly for kInvalid, so a mismatch or a lock
// is an outcome rather than an error.
TEST_P(HandleAnswer, Classifies) {
  Offer o;
  auto ex = o.Start();
  ASSERT_TRUE(ex.ok());
  const Answer a = ex->HandleAnswer(GetParam().make(o, ex->Step1()));
  EXPECT_EQ(a.kind, GetParam().want) << a.error.text();
  EXPECT_EQ(a.retryAfter, GetParam().retryAfter);
  EXPECT_EQ(a.error.ok(), a.kind != Answer::kInvalid);
}

// The honest step 2 that several cases then spoil in one field.
cloud::PakeMsg Good(const Offer& o, const cloud::Msg& s1) { return Step2(Respond(o, s1, o.pwSecret, o.Context())); }

INSTANTIATE_TEST_SUITE_P(All, HandleAnswer,
                         ::testing::Values(AnswerCase{"Confirmed", Good, Answer::kConfirmed},
                                           AnswerCase{"OtherPassword",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        // A well-formed answer made with another password is
                                                        // a mismatch, not invalid input.
                                                        return Step2(Respond(o, s1, Random(32), o.Context()));
                                                      },
                                                      Answer::kMismatch},
                                           AnswerCase{"OtherLinkBound",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        proto::PakeContext c = o.Context();
                                                        // The computer binds the exchange to another link,
                                                        // so the confirmations disagree.
                                                        c.LinkID = core::UUID::New();
                                                        return Step2(Respond(o, s1, o.pwSecret, c));
                                                      },
                                                      Answer::kMismatch},
                                           AnswerCase{"OtherComputerKeyBound",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        proto::PakeContext c = o.Context();
                                                        // The computer binds another signing key of its own,
                                                        // which also has to end in a mismatch.
                                                        c.PCSignPub = Random(32);
                                                        return Step2(Respond(o, s1, o.pwSecret, c));
                                                      },
                                                      Answer::kMismatch},
                                           AnswerCase{"Locked",
                                                      [](const Offer&, const cloud::Msg&) {
                                                        // A lock refusal carries no b or c; its retryAfter
                                                        // of 420 must come through unchanged.
                                                        cloud::PakeMsg p;
                                                        p.step = cloud::kPakeAnswer;
                                                        p.err = cloud::kPakeLocked;
                                                        p.retryAfter = 420;
                                                        return p;
                                                      },
                                                      Answer::kLocked, 420},
                                           AnswerCase{"WithoutConfirmation",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        cloud::PakeMsg p = Good(o, s1);
                                                        // An answer without a confirmation is invalid, not a
                                                        // mismatch.
                                                        p.c.clear();
                                                        return p;
                                                      },
                                                      Answer::kInvalid},
                                           AnswerCase{"ShortConfirmation",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        cloud::PakeMsg p = Good(o, s1);
                                                        // 31 bytes, one short of the 32 a confirmation has
                                                        // elsewhere in this file.
                                                        p.c = proto::B64(Random(31));
                                                        return p;
                                                      },
                                                      Answer::kInvalid},
                                           AnswerCase{"BNotBase64url",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        cloud::PakeMsg p = Good(o, s1);
                                                        // '+' belongs to standard base64 but not to the
                                                        // base64url alphabet, so decoding B has to fail.
                                                        p.b = "+" + p.b.substr(1);
                                                        return p;
                                                      },
                                                      Answer::kInvalid},
                                           AnswerCase{"BIsTheIdentity",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        cloud::PakeMsg p = Good(o, s1);
                                                        p.b = proto::B64(core::Bytes(32, 0));
                                                        return p;
                                                      },
                                                      Answer::kInvalid},
                                           AnswerCase{"UnknownRefusal",
                                                      [](const Offer&, const cloud::Msg&) {
                                                        cloud::PakeMsg p;
                                                        p.step = cloud::kPakeAnswer;
                                                        // An err value that is not the lock refusal is
                                                        // invalid rather than a lock.
                                                        p.err = "busy";
                                                        return p;
                                                      },
                                                      Answer::kInvalid},
                                           AnswerCase{"NotAStep2",
                                                      [](const Offer& o, const cloud::Msg& s1) {
                                                        cloud::PakeMsg p = Good(o, s1);
                                                        // A valid payload under the result step number is
                                                        // not a step 2 and so is invalid.
                                                        p.step = cloud::kPakeResult;
                                                        return p;
                                                      },
                                                      Answer::kInvalid}),
                         [](const auto& tp) { return tp.param.name; });

// FromComputer accepts a pake message from the QR's device whose link is either the offer's or
// absent; a missing sender, another device, another link or another type is refused.
TEST(PhoneExchange, TakesOnlyItsComputersPakeOnItsLink) {
  Offer o;
  auto ex = o.Start();
  ASSERT_TRUE(ex.ok());
  struct Case {
    const char* name;
    std::string t;
    std::optional<core::UUID> from, link;
    bool want;
  } cases[] = {
      {"ours", "pake", o.qr.DeviceID, o.link, true},
      {"link left out", "pake", o.qr.DeviceID, std::nullopt, true},
      {"another device", "pake", core::UUID::New(), o.link, false},
      {"no sender", "pake", std::nullopt, o.link, false},
      {"another link", "pake", o.qr.DeviceID, core::UUID::New(), false},
      {"not a pake", "signal", o.qr.DeviceID, o.link, false},
  };
  for (const auto& c : cases) {
    cloud::Msg m;
    m.t = c.t;
    m.from = c.from;
    m.link = c.link;
    EXPECT_EQ(ex->FromComputer(m), c.want) << c.name;
  }
}

// ---- The computer's record after approval ----

struct ComputerKeys {
  // The public signing key is read as bytes 32 to 63 of the private one; the DH public key comes
  // from a second, separate NewDeviceKeys call through State::DHPub.
  core::SecretBytes signPriv = NewDeviceKeys().signPriv;
  core::Bytes dhPub = State{.dhPriv = NewDeviceKeys().dhPriv}.DHPub();
  core::Bytes SignPub() const { return core::Bytes(signPriv.data() + 32, signPriv.data() + 64); }
};

// An active link whose peer carries the computer's keys in wire form, including dh_sig; the
// DHKeyNotSigned case shows that CheckComputer checks the DH key against that signature.
cloud::Link LinkFor(const ComputerKeys& k, const core::UUID& id, const core::UUID& link) {
  auto wire = cloud::Keys{k.signPriv, k.dhPub}.wire();
  EXPECT_TRUE(wire.ok());
  cloud::Link l;
  l.linkID = link;
  l.state = "active";
  l.peer = cloud::Peer{id, "pc", "Biurko", (*wire)["sign_pub"], (*wire)["dh_pub"], (*wire)["dh_sig"], true};
  return l;
}

struct CheckCase {
  std::string name;
  std::function<void(cloud::Link&, proto::QR&)> change;
  bool ok;
};

class CheckComputerTest : public ::testing::TestWithParam<CheckCase> {};

// The first link is a decoy for another computer on another link, so CheckComputer has to pick by
// link id and device; each case changes only the second link or the QR.
TEST_P(CheckComputerTest, TrustsOnlyTheQRsComputer) {
  const ComputerKeys k;
  const core::UUID link = core::UUID::New();
  proto::QR qr{"http://x", core::UUID::New(), core::UUID::New(), Random(32), k.SignPub()};
  std::vector<cloud::Link> links = {LinkFor(ComputerKeys(), core::UUID::New(), core::UUID::New()),
                                    LinkFor(k, qr.DeviceID, link)};
  GetParam().change(links[1], qr);
  auto p = CheckComputer(links, qr, link);
  // The error text is printed only when CheckComputer failed, so a passing case doesn't read a
  // missing error.
  ASSERT_EQ(p.ok(), GetParam().ok) << (p.ok() ? "" : p.error().text());
  if (!p.ok()) return;
  EXPECT_EQ(p->computerID, qr.DeviceID);
  EXPECT_EQ(p->linkID, link);
  EXPECT_EQ(p->computerName, "Biurko");
  EXPECT_EQ(p->computerSignPub, k.SignPub());
  EXPECT_EQ(p->computerDHPub, k.dhPub);
  // On success the pairing takes the computer's id, link, name and both keys, and gets a nonzero
  // pairedAt.
  EXPECT_FALSE(p->pairedAt.IsZero());
}

INSTANTIATE_TEST_SUITE_P(
    All, CheckComputerTest,
    ::testing::Values(
        CheckCase{"Good", [](cloud::Link&, proto::QR&) {}, true},
        CheckCase{"LinkNotListed", [](cloud::Link& l, proto::QR&) { l.linkID = core::UUID::New(); }, false},
        CheckCase{"AnotherDevice", [](cloud::Link& l, proto::QR&) { l.peer.id = core::UUID::New(); }, false},
        CheckCase{"StillPending", [](cloud::Link& l, proto::QR&) { l.state = "pending"; }, false},
        CheckCase{"KeyNotTheQRs", [](cloud::Link&, proto::QR& qr) { qr.PCSignPub = Random(32); }, false},
        CheckCase{"DHKeyNotSigned", [](cloud::Link& l, proto::QR&) { l.peer.dhPub = proto::B64(Random(32)); }, false},
        CheckCase{"AnotherComputersKeys",
                  [](cloud::Link& l, proto::QR&) {
                    // A self-consistent set of another computer's keys under the same id and link
                    // must still fail, because its signing key is not the one in the QR.
                    const ComputerKeys other;
                    cloud::Link o = LinkFor(other, l.peer.id, l.linkID);
                    l.peer = o.peer;
                  },
                  false}),
    [](const auto& tp) { return tp.param.name; });

// ---- The whole pairing against qmh-cloud, the test playing the computer ----

using PairWithCloud = testing::PhoneCloudTest;

TEST_F(PairWithCloud, PairsRenamesAndKeepsTheComputersKeys) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);

  std::vector<PairStage> stages;
  State state = *phone;
  PairOptions opt;
  opt.name = "Telefon Anny";
  // Pair blocks until the computer answers, so it runs on a second thread while this one plays the
  // computer; stages is filled on that thread and read only after result.get().
  auto result = std::async(std::launch::async, [&] {
    return phone::Pair(e2e::Bg(), state, *qr, password_, opt, [&](PairStage s) { stages.push_back(s); });
  });
  // The computer sees the new name: the rename happened before the claim.
  auto link = AwaitClaim(*qr, *phone, "Telefon Anny");
  ASSERT_OK(link);
  auto pc = AwaitStart(*qr, *phone, *link);
  ASSERT_OK(pc);
  ASSERT_OK(Answer(*phone, *pc));
  ASSERT_OK(ConfirmAndApprove(*qr, *phone, *link, *pc));
  // A Pair that hangs fails the test after e2e::kEventLimit instead of waiting forever.
  ASSERT_EQ(result.wait_for(e2e::kEventLimit), std::future_status::ready);
  const PairResult r = result.get();

  ASSERT_EQ(r.outcome, PairOutcome::kPaired) << r.error.text();
  // Stages are reported in the order connected, claimed, started, confirmed.
  EXPECT_EQ(stages, (std::vector<PairStage>{PairStage::kConnected, PairStage::kClaimed, PairStage::kStarted,
                                            PairStage::kConfirmed}));
  EXPECT_EQ(state.name, "Telefon Anny");
  ASSERT_EQ(state.pairings.size(), 1u);
  const Pairing& p = state.pairings[0];
  EXPECT_EQ(p.computerID, pc_dev_.id);
  EXPECT_EQ(p.linkID, *link);
  EXPECT_EQ(p.computerName, "Biurko");
  EXPECT_EQ(p.computerSignPub, pc_dev_.keys.signPub);
  EXPECT_EQ(p.computerDHPub, pc_dev_.keys.dhPub);
  EXPECT_EQ(r.pairing.linkID, *link);
}

// The computer's answers after the claim, each as the agent would send them.
using Computer = testing::PhoneCloudTest;
// Refusal and retryAfter are what the PairResult must report; they stay empty and 0 except where a
// case sets them.
struct ComputerCase {
  std::string name;
  // Plays the computer from the phone's step 1 on.
  std::function<core::Error(Computer&, const proto::QR&, const State&, const core::UUID&)> play;
  PairOutcome want;
  std::string refusal;
  int64_t retryAfter = 0;
};

class ComputerAnswers : public Computer, public ::testing::WithParamInterface<ComputerCase> {};

TEST_P(ComputerAnswers, EndThePairing) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);
  State state = *phone;
  // Default options: no rename and no limit beyond Pair's own.
  auto result = std::async(std::launch::async, [&] { return phone::Pair(e2e::Bg(), state, *qr, password_, {}); });
  auto link = AwaitClaim(*qr, *phone);
  ASSERT_OK(link);
  ASSERT_OK(GetParam().play(*this, *qr, *phone, *link));
  ASSERT_EQ(result.wait_for(e2e::kEventLimit), std::future_status::ready);
  const PairResult r = result.get();
  EXPECT_EQ(r.outcome, GetParam().want) << r.error.text();
  EXPECT_EQ(r.refusal, GetParam().refusal);
  EXPECT_EQ(r.retryAfter, GetParam().retryAfter);
  // A pairing is stored in state only when the outcome is kPaired.
  EXPECT_EQ(state.pairings.size(), GetParam().want == PairOutcome::kPaired ? 1u : 0u);
}

// A step message that carries only a refusal code and an optional retryAfter, in the shape the
// computer sends.
cloud::PakeMsg Refusal(int64_t step, std::string err, int64_t retryAfter = 0) {
  cloud::PakeMsg p;
  p.step = step;
  p.err = std::move(err);
  p.retryAfter = retryAfter;
  return p;
}

// Step 2 and the phone's step 3, then `last` from the computer.
core::Error AnswerThen(Computer& t, const proto::QR& qr, const State& ph, const core::UUID& link,
                       const cloud::PakeMsg& last) {
  // Waits for step 1, answers honestly, waits for the phone's step 3 and only then sends last, so
  // last always arrives after a confirmed exchange.
  auto pc = t.AwaitStart(qr, ph, link);
  if (!pc.ok()) return pc.error();
  if (auto err = t.Answer(ph, *pc)) return err;
  if (auto s3 = t.AwaitStep(ph, link, cloud::kPakeConfirm); !s3.ok()) return s3.error();
  return t.SendPake(ph, last);
}

INSTANTIATE_TEST_SUITE_P(
    All, ComputerAnswers,
    ::testing::Values(
        ComputerCase{"Locked",
                     [](Computer& computer, const proto::QR&, const State& ph, const core::UUID& link) -> core::Error {
                       // The computer refuses step 1 straight away with a lock of 420 seconds.
                       if (auto s = computer.AwaitStep(ph, link, cloud::kPakeStart); !s.ok()) return s.error();
                       return computer.SendPake(ph, Refusal(cloud::kPakeAnswer, cloud::kPakeLocked, 420));
                     },
                     PairOutcome::kLocked, "", 420},
        ComputerCase{
            "OtherPasswordGetsStep9",
            [](Computer& computer, const proto::QR& qr, const State& ph, const core::UUID& link) -> core::Error {
              // With a different password secret the computer's answer can't be confirmed, so the
              // phone has to send step 9 and report a wrong password.
              computer.pwSecret_ = core::SecretBytes(Random(32));  // set up with another password
              auto pc = computer.AwaitStart(qr, ph, link);
              if (!pc.ok()) return pc.error();
              if (auto err = computer.Answer(ph, *pc)) return err;
              auto s9 = computer.AwaitStep(ph, link, cloud::kPakeAbandon);
              return s9.ok() ? core::Error() : s9.error();
            },
            PairOutcome::kWrongPassword},
        ComputerCase{"ApproveFailed",
                     [](Computer& computer, const proto::QR& qr, const State& ph, const core::UUID& link) {
                       return AnswerThen(computer, qr, ph, link,
                                         Refusal(cloud::kPakeResult, cloud::kPakeApproveFailed));
                     },
                     PairOutcome::kRefused, "approve_failed"},
        ComputerCase{"ConfirmationRefused",
                     [](Computer& computer, const proto::QR& qr, const State& ph, const core::UUID& link) {
                       // A refusal at the result step with an empty code still ends as kRefused,
                       // with an empty refusal.
                       return AnswerThen(computer, qr, ph, link, Refusal(cloud::kPakeResult, ""));
                     },
                     PairOutcome::kRefused, ""},
        ComputerCase{
            "NoiseIsIgnored",
            [](Computer& computer, const proto::QR& qr, const State& ph, const core::UUID& link) -> core::Error {
              auto pc = computer.AwaitStart(qr, ph, link);
              if (!pc.ok()) return pc.error();
              // Out of order, unknown and malformed: none may end or derail the attempt.
              const std::string to = ph.deviceID.String();
              // Three raw frames: data that is not an object, a step given as a string, and a
              // message that is not a pake.
              for (const std::string& text : {R"({"t":"pake","to":")" + to + R"(","data":"x"})",
                                              R"({"t":"pake","to":")" + to + R"(","data":{"step":"2"}})",
                                              R"({"t":"link_active","to":")" + to + R"("})"}) {
                if (auto err = computer.pcWS_->SendText(text)) return err;
              }
              // A result refusal before any answer is out of order and has to be ignored.
              if (auto err = computer.SendPake(ph, Refusal(cloud::kPakeResult, cloud::kPakeApproveFailed))) {
                return err;
              }
              // Step 7 is unknown here and has to be ignored.
              if (auto err = computer.SendPake(ph, Refusal(7, ""))) return err;
              if (auto err = computer.Answer(ph, *pc)) return err;
              // A lock that arrives after a valid answer has to be ignored; the pairing then
              // completes.
              if (auto err = computer.SendPake(ph, Refusal(cloud::kPakeAnswer, cloud::kPakeLocked, 5))) return err;
              return computer.ConfirmAndApprove(qr, ph, link, *pc);
            },
            PairOutcome::kPaired}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(PairWithCloud, ComputerOfflineIsTheServicesError) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);
  // With the computer's connection closed, the service itself refuses during the exchange with
  // code "offline".
  pcWS_->Close();
  State state = *phone;
  const PairResult r = phone::Pair(e2e::Bg(), state, *qr, password_, {});
  EXPECT_EQ(r.outcome, PairOutcome::kCloudError) << r.error.text();
  EXPECT_EQ(r.code, "offline");
  EXPECT_EQ(r.step, PairStep::kExchange);
}

TEST_F(PairWithCloud, SilentComputerRunsIntoTheLimit) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);
  State state = *phone;
  PairOptions opt;
  // The computer receives step 1 but never answers, so the three-second limit ends Pair with
  // kTimeout.
  opt.limit = std::chrono::seconds(3);
  auto result = std::async(std::launch::async, [&] { return phone::Pair(e2e::Bg(), state, *qr, password_, opt); });
  auto link = AwaitClaim(*qr, *phone);
  ASSERT_OK(link);
  ASSERT_OK(AwaitStep(*phone, *link, cloud::kPakeStart));
  ASSERT_EQ(result.wait_for(e2e::kEventLimit), std::future_status::ready);
  EXPECT_EQ(result.get().outcome, PairOutcome::kTimeout);
}

// Refusals of the claim itself.
struct ClaimCase {
  std::string name;
  // May spoil the code or the phone before the claim.
  std::function<void(Computer&, proto::QR&, State&)> prepare;
  PairOutcome want;
  std::string code;
};

class ClaimRefused : public Computer, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimRefused, Reports) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);
  State state = *phone;
  GetParam().prepare(*this, *qr, state);
  // prepare uses ASSERT_OK inside a lambda, which only returns from the lambda, so the test has to
  // stop here itself.
  if (HasFatalFailure()) return;
  const PairResult r = phone::Pair(e2e::Bg(), state, *qr, password_, {});
  EXPECT_EQ(r.outcome, GetParam().want) << r.error.text();
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.step, PairStep::kClaim);
  EXPECT_TRUE(state.pairings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, ClaimRefused,
    ::testing::Values(
        ClaimCase{"Expired",
                  [](Computer& computer, proto::QR&, State&) { ASSERT_OK(computer.api().AdvanceClock("5m")); },
                  PairOutcome::kExpired, "pairing_expired"},
        ClaimCase{"WrongSecret", [](Computer&, proto::QR& qr, State&) { qr.Secret = Random(32); },
                  PairOutcome::kCloudError, "invalid_claim"},
        ClaimCase{"UnknownOffer", [](Computer&, proto::QR& qr, State&) { qr.PairingID = core::UUID::New(); },
                  PairOutcome::kCloudError, "not_found"},
        ClaimCase{"TakenByAnotherPhone",
                  [](Computer& computer, proto::QR& qr, State&) {
                    // A second phone on the same account claims first with the right key, so the
                    // test's phone finds the offer taken.
                    auto other = computer.LoginPhone("Drugi");
                    ASSERT_OK(other);
                    auto key = proto::ClaimKey(qr.Secret);
                    ASSERT_OK(key);
                    auto token =
                        computer.phoneClient().DeviceToken(e2e::Bg(), other->signPriv.bytes(), other->deviceID);
                    ASSERT_OK(token);
                    ASSERT_OK(computer.phoneClient().Claim(e2e::Bg(), token->token, qr.PairingID, key->bytes()));
                  },
                  PairOutcome::kCloudError, "pairing_taken"},
        ClaimCase{
            "PhoneOfAnotherAccount",
            [](Computer& computer, proto::QR&, State& phone) {
              auto email = computer.OtherAccount();
              ASSERT_OK(email);
              // The test's phone state is replaced by a phone logged into another account, which
              // may not claim this offer.
              auto other = Login(e2e::Bg(), LoginRequest{computer.base(), *email, computer.password_, ""}, nullptr);
              ASSERT_OK(other);
              phone = std::move(other->state);
            },
            PairOutcome::kCloudError, "forbidden"}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(PairWithCloud, UnreachableServiceIsACloudErrorWithoutCode) {
  auto phone = LoginPhone();
  ASSERT_OK(phone);
  auto qr = NewQR();
  ASSERT_OK(qr);
  State state = *phone;
  PairOptions opt;
  // Nothing listens on port 1, so Pair fails at the token step and the result carries an error but
  // no service code.
  opt.server = "http://127.0.0.1:1";
  const PairResult r = phone::Pair(e2e::Bg(), state, *qr, password_, opt);
  EXPECT_EQ(r.outcome, PairOutcome::kCloudError);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.step, PairStep::kToken);
  EXPECT_FALSE(r.error.ok());
}

}  // namespace
}  // namespace qmh::phone
