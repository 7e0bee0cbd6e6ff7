// What the pairing and session-loop tests start from: a running qmh-cloud with its test
// roads and the agent in this process on a clock the test moves, its cloud session loop
// running on a thread; phones are played by the test over the real service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../clouddev/fixture.h"
#include "../setup/fixture.h"
#include "agent/fakeclock.h"
#include "cloud/phone.h"
#include "cloud/signal.h"
#include "core/wake.h"
#include "proto/qr.h"

namespace qmh::pairing {

inline constexpr std::chrono::seconds kLimit{20};

class LoopTest : public setup::SetupTest {
 protected:
  void AgentOptions(agent::Options& o) override;
  void SetUp() override;
  void TearDown() override;

  // Runs the agent's session loop on a thread until StopLoop (or the end of the test).
  void StartLoop();
  // As on a new installation: the loop starts first and waits for the computer to be
  // set up; setup wakes it. `after_` then counts the clock's waits so far.
  void StartAndSetUp();
  std::size_t after_ = 0;
  void StopLoop();
  // True once `cond` holds (within `limit`), looked at again after each event of the
  // agent and now and then, since a full queue may drop events.
  bool AwaitTrue(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLimit);
  // True once the agent's "online" is `want` (within `limit`).
  bool AwaitOnline(bool want, std::chrono::milliseconds limit = kLimit);
  // The next event named `type` (earlier events of other names are kept in Seen()).
  std::optional<agent::Event> AwaitEvent(const std::string& type, std::chrono::milliseconds limit = kLimit);
  // Waits until the session loop waits between attempts (a wait that began after the
  // first `after` waits of the clock), then ends that wait; its length. `after` moves
  // past it.
  std::chrono::nanoseconds EndNextWait(std::size_t& after);
  // Moves the agent's clock on by more than the keep-alive allows, which ends its
  // connection as stale; returns once it is connected again.
  void Jump(std::chrono::seconds d);
  // Names of every event taken from the agent so far.
  const std::vector<std::string>& Seen() const { return seen_; }

  // False: the agent runs on the system's clocks (set before SetUp).
  bool fakeClock_ = true;
  std::shared_ptr<agent::testing::FakeClock> clock_;
  std::shared_ptr<core::Trigger> net_;
  std::atomic<double> random_{0.5};
  std::string email_, password_ = "hasło-konta-1";

 private:
  std::optional<agent::Event> take(std::chrono::milliseconds limit);
  agent::Subscription events_;
  std::function<void()> unsubscribe_;
  std::vector<std::string> seen_;
  std::function<void()> stop_;
  std::thread loop_;
};

// A phone of the test's account, connected to the service.
struct Phone {
  e2e::Device dev;
  std::unique_ptr<e2e::Socket> ws;
};

// The computer is set up and online before each test.
class PairingTest : public LoopTest {
 protected:
  void SetUp() override;

  Phone NewPhone(const std::string& name);
  // Asks the agent for an offer ("new_pairing") and reads its QR text.
  proto::QR NewOffer();
  // The phone claims the offer at the service; the pending link.
  core::UUID Claim(Phone& p, const proto::QR& qr);
  // The CPace password a phone derives from `password` and the QR.
  core::SecretBytes PakePassword(const proto::QR& qr, const std::string& password);
  proto::PakeContext Context(const Phone& p, const proto::QR& qr, const core::UUID& link) const;
  // Sends a "pake" to the computer on `link`.
  void SendPake(Phone& p, const proto::QR& qr, const core::UUID& link, const cloud::PakeMsg& m);
  // The next "pake" from the computer, decoded.
  core::Result<cloud::PakeMsg> AwaitPake(Phone& p, std::chrono::milliseconds limit = kLimit);
  // Step 1 with a fresh CPace start; gives the exchange for step 3.
  proto::PhonePake StartPake(Phone& p, const proto::QR& qr, const core::UUID& link, const std::string& password);
  // Awaits the computer's step 2 and checks its confirmation: the phone's step 3, not
  // sent yet; nothing when the answer does not check out.
  std::optional<cloud::PakeMsg> Step3For(Phone& p, const proto::PhonePake& pake);
  // The whole exchange with the right password; the phone's link, active.
  core::UUID PairPhone(Phone& p);
  // The computer's own device id.
  core::UUID PCID();

  cloud::PhoneClient phoneAPI_ = cloud::PhoneClient::New("http://invalid.invalid");
  std::string session_;
  // Argon2 is slow on purpose: one derivation per password and computer.
  std::map<std::string, core::SecretBytes> pwSecrets_;
};

}  // namespace qmh::pairing
