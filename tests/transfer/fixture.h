// What the transfer tests start from: the pairing tests' world (the real qmh-cloud, the
// agent in this process with its session loop running, phones played over the service)
// with a shared folder, the file index, and phones that reach the computer over WebRTC
// and the secure channel on loopback.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../pairing/fixture.h"
#include "core/testing.h"
#include "fileproto/transport.h"
#include "rtc/session.h"
#include "securechan/chan.h"

namespace qmh::transfer {

// A phone's open channel to the computer and what keeps it up.
struct Dialed {
  std::unique_ptr<rtc::Session> session;
  std::shared_ptr<rtc::Conn> conn;
  std::unique_ptr<securechan::Chan> chan;

  // One request and its JSON answer.
  core::Result<core::Json> Ask(const core::Json& req);
  // True once the computer has ended the channel (within `limit`).
  bool AwaitClosed(std::chrono::milliseconds limit = pairing::kLimit);
};

// A paired phone with its link and an open channel.
struct Served {
  pairing::Phone phone;
  core::UUID link;
  std::optional<Dialed> d;
};

class TransferTest : public pairing::PairingTest {
 protected:
  void AgentOptions(agent::Options& o) override;
  void SetUp() override;

  // Shares `folder_` (with a.txt in it).
  void ShareFolder();
  // The phone's offer, answer and channel over the service; `dh` replaces the phone's
  // own static key in the handshake when given.
  core::Result<Dialed> Dial(pairing::Phone& p, const core::UUID& link,
                            const core::SecretBytes* dh = nullptr);
  // A new phone named `name`, paired and served once ("folders" answered).
  void ServePhone(Served& s, const std::string& name);
  // The computer's public keys as the service relays them.
  cloud::PublicKeys PCKeys(const pairing::Phone& p);
  // Sends the agent a message as if the service had sent it.
  void ServiceSays(const core::Json& msg);
  // True once a log line holding `text` was written (within `limit`).
  bool AwaitLog(const std::string& text, std::chrono::milliseconds limit = pairing::kLimit) {
    return logs_.Await(text, limit);
  }
  std::size_t LogCount(const std::string& text) { return logs_.Count(text); }
  // History records of `kind`.
  std::size_t HistoryCount(const std::string& kind);

  agent::TransferLimits limits_;
  std::string folder_;

 private:
  core::testing::LogCapture logs_{true};
};

}  // namespace qmh::transfer
