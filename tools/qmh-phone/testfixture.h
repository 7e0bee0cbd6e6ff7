// Tests of the phone against a real qmh-cloud, with the test playing the computer: a
// confirmed account, a registered and connected computer, its pairing offers and the
// computer's half of the CPace exchange.
#pragma once

#include <memory>
#include <string>

#include "cloud/signal.h"
#include "clouddev/fixture.h"
#include "core/secret.h"
#include "login.h"
#include "proto/pake.h"
#include "proto/qr.h"
#include "state.h"

namespace qmh::phone::testing {

// Everything public: table rows play the computer through it.
class PhoneCloudTest : public e2e::CloudTest {
 public:
  void SetUp() override;

  e2e::TestAPI& api() { return *api_; }
  const cloud::PhoneClient& phoneClient() const { return phone_; }
  const std::string& base() const { return svc_->Base(); }
  // Another confirmed account with the same password; its e-mail.
  core::Result<std::string> OtherAccount();

  // The phone logged in through the library, under `name` (empty: the default).
  core::Result<State> LoginPhone(const std::string& name = "");
  // A fresh offer of the computer and the QR text's contents for it.
  core::Result<proto::QR> NewQR();

  // The "link_pending" for the phone's claim: the link, checked to name the offer.
  core::Result<core::UUID> AwaitClaim(const proto::QR& qr, const State& phone, const std::string& name = "");
  // The phone's step 1 answered as the agent would (PCRespond with the computer's
  // password secret); the computer's side, kept for step 3.
  core::Result<proto::PCResponse> AwaitStart(const proto::QR& qr, const State& phone, const core::UUID& link);
  // The next "pake" from the phone with this step.
  core::Result<cloud::PakeMsg> AwaitStep(const State& phone, const core::UUID& link, int64_t step);
  // A "pake" to the phone without "link", as the agent sends it.
  core::Error SendPake(const State& phone, const cloud::PakeMsg& p);
  // Step 2 from the computer's response.
  core::Error Answer(const State& phone, const proto::PCResponse& r);
  // The phone's step 3 checked, then the signed approval at the service.
  core::Error ConfirmAndApprove(const proto::QR& qr, const State& phone, const core::UUID& link,
                                const proto::PCResponse& r);

  std::string email_;
  std::string password_ = "korale-Wisla-2024";
  std::string session_;
  e2e::Device pc_dev_;
  std::unique_ptr<e2e::Socket> pcWS_;
  // The computer-password secret, as the computer made it at setup.
  core::SecretBytes pwSecret_;
};

}  // namespace qmh::phone::testing
