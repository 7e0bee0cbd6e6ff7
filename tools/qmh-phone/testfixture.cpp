/*
 * Implements the PhoneCloudTest fixture, in which the test plays a computer against a real cloud
 * service. SetUp creates an account, registers a computer named Biurko, connects it, waits for
 * "hello" and derives the password secret from the password and the computer's ID. Later calls
 * depend on pcWS_, pc_dev_ and pwSecret_ from SetUp. A pairing runs in this order: NewQR makes an
 * offer, then after the phone claims it, AwaitClaim returns the link. AwaitStart answers step 1,
 * Answer sends step 2, and ConfirmAndApprove checks step 3 and approves the link at the service.
 */
#include "testfixture.h"

#include <fmt/format.h>

#include "cloud/keys.h"
#include "proto/proto.h"
#include "proto/secrets.h"

namespace qmh::phone::testing {

using e2e::Member;
using e2e::Str;

void PhoneCloudTest::SetUp() {
  e2e::CloudTest::SetUp();
  // If the base SetUp failed, the rest is skipped, since every later step needs the service.
  if (HasFatalFailure()) return;
  email_ = NewEmail();
  auto session = NewAccount(email_, password_);
  ASSERT_OK(session);
  session_ = *session;
  auto pc = NewPC(session_, "Biurko");
  ASSERT_OK(pc);
  pc_dev_ = std::move(*pc);
  auto ws = Connect(pc_dev_);
  ASSERT_OK(ws);
  pcWS_ = std::move(*ws);
  ASSERT_OK(pcWS_->Await("hello"));
  // The secret is derived from the password and the computer's ID. AwaitStart combines it with
  // each QR's secret.
  auto secret = proto::PasswordSecret(password_, pc_dev_.id);
  ASSERT_OK(secret);
  pwSecret_ = std::move(*secret);
}

core::Result<std::string> PhoneCloudTest::OtherAccount() {
  const std::string email = NewEmail();
  auto session = NewAccount(email, password_);
  // Only the e-mail comes back; the new account's session is dropped.
  if (!session.ok()) return session.error();
  return email;
}

core::Result<State> PhoneCloudTest::LoginPhone(const std::string& name) {
  LoginRequest req{svc_->Base(), email_, password_, name};
  auto r = Login(e2e::Bg(), req, nullptr);
  if (!r.ok()) return r.error();
  return std::move(r->state);
}

core::Result<proto::QR> PhoneCloudTest::NewQR() {
  auto offer = NewOffer(pc_dev_);
  if (!offer.ok()) return offer.error();
  return proto::QR{proto::ServiceOrigin(svc_->Base()), offer->pairingID, pc_dev_.id, offer->qrSecret,
                   pc_dev_.keys.signPub};
}

core::Result<core::UUID> PhoneCloudTest::AwaitClaim(const proto::QR& qr, const State& phone, const std::string& name) {
  auto m = pcWS_->Await("link_pending");
  if (!m.ok()) return m.error();
  const core::Json& data = Member(*m, "data");
  // The name is compared only when one is given; an empty name accepts any.
  if (Str(*m, "from") != phone.deviceID.String() || Str(data, "pairing_id") != qr.PairingID.String() ||
      (!name.empty() && Str(data, "name") != name)) {
    return core::Error::New("link_pending for another phone, offer or name: " + core::DumpJson(*m));
  }
  auto keys = cloud::VerifyWireKeys(Str(data, "sign_pub"), Str(data, "dh_pub"), Str(data, "dh_sig"));
  if (!keys.ok()) return keys.error();
  // VerifyWireKeys first checks the wire keys, including dh_sig. They are then compared with the
  // keys derived from the phone's state, so a claim that carries other valid keys is still
  // refused.
  if (keys->signPub != phone.SignPub() || keys->dhPub != phone.DHPub()) {
    return core::Error::New("link_pending carries keys other than the phone's state");
  }
  return core::UUID::Parse(Str(*m, "link"));
}

core::Result<cloud::PakeMsg> PhoneCloudTest::AwaitStep(const State& phone, const core::UUID& link, int64_t step) {
  // The filter requires the sender, the link and an integer step to all match. A "pake" for
  // another phone, link or step does not satisfy this wait.
  auto m = pcWS_->Await("pake", [&](const core::Json& j) {
    const core::Json& s = Member(Member(j, "data"), "step");
    return Str(j, "from") == phone.deviceID.String() && Str(j, "link") == link.String() && s.is_number_integer() &&
           s.get<int64_t>() == step;
  });
  if (!m.ok()) return m.error();
  return cloud::DecodePakeMsg(core::RawJSON{core::DumpJson(Member(*m, "data"))});
}

core::Result<proto::PCResponse> PhoneCloudTest::AwaitStart(const proto::QR& qr, const State& phone,
                                                           const core::UUID& link) {
  auto step1 = AwaitStep(phone, link, cloud::kPakeStart);
  if (!step1.ok()) return step1.error();
  auto a = proto::UnB64(step1->a);
  if (!a.ok()) return a.error();
  // The PAKE password binds the computer's password secret to this QR's own secret.
  auto pakePassword = proto::PakePassword(pwSecret_.bytes(), qr.Secret);
  if (!pakePassword.ok()) return pakePassword.error();
  // These four values bind the exchange to this phone, this computer, this offer and this link.
  const proto::PakeContext c{phone.SignPub(), pc_dev_.keys.signPub, qr.PairingID, link};
  return proto::PCRespond(pakePassword->bytes(), *a, c);
}

core::Error PhoneCloudTest::SendPake(const State& phone, const cloud::PakeMsg& p) {
  cloud::Msg m;
  m.t = "pake";
  // Only the phone's device ID addresses the message; no link field is set.
  m.to = phone.deviceID;
  m.data = cloud::EncodePakeMsg(p);
  return pcWS_->SendText(cloud::EncodeMsg(m));
}

core::Error PhoneCloudTest::Answer(const State& phone, const proto::PCResponse& r) {
  cloud::PakeMsg p;
  p.step = cloud::kPakeAnswer;
  p.b = proto::B64(r.B);
  p.c = proto::B64(r.confirm);
  return SendPake(phone, p);
}

core::Error PhoneCloudTest::ConfirmAndApprove(const proto::QR& qr, const State& phone, const core::UUID& link,
                                              const proto::PCResponse& r) {
  auto step3 = AwaitStep(phone, link, cloud::kPakeConfirm);
  if (!step3.ok()) return step3.error();
  auto c = proto::UnB64(step3->c);
  if (!c.ok()) return c.error();
  // This check uses the PAKE state kept in r, so r must be AwaitStart's result for the same phone
  // and link.
  if (!r.pake.PCVerify(*c)) return core::Error::New("the phone's confirmation does not verify");
  // The approval is signed with the computer's private signing key and names the phone's signing
  // key, the link and the offer.
  return pc_.ApproveLink(e2e::Bg(), pc_dev_.token, phone.SignPub(), link, qr.PairingID, pc_dev_.keys.signPriv.bytes());
}

}  // namespace qmh::phone::testing
