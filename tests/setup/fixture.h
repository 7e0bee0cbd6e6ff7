// What the setup tests start from: a running qmh-cloud with its test roads, and an
// agent in this process that talks to it, called method by method as the pipe server
// calls it (the caller's SID chosen by the test).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/testing.h"
#include "cloud/client.h"
#include "core/json.h"
#include "../clouddev/cloud_service.h"

namespace qmh::setup {

// An ordinary local user, as the socket would name them.
inline constexpr const char* kUserSID = "S-1-22-1-4242";

class SetupTest : public ::testing::Test {
 protected:
  // Extra options of this test's service.
  virtual std::vector<std::string> CloudOptions() const { return {"-test-api"}; }
  // Changes to the agent's options before each Open.
  virtual void AgentOptions(agent::Options& /*o*/) {}

  void SetUp() override;
  void TearDown() override;

  // (Re)opens the agent on the data folder, as a restart would.
  void Open();
  void Close();
  // Stops the service; later calls find nobody listening.
  void StopCloud();

  // One method as the pipe answers it: "ok", or the error's "code" or "code: message".
  // The result goes to `result` when given.
  std::string Call(const std::string& method, const core::Json& params = nullptr, core::Json* result = nullptr,
                   const std::string& sid = kUserSID);
  core::Json Status();
  std::string Phase() { return Status()["phase"].get<std::string>(); }
  agent::State Saved();
  void SaveState(const agent::State& s);

  std::string NewEmail();
  // The last code qmh-cloud mailed to `email` ("" when none).
  std::string MailCode(const std::string& email, const std::string& purpose = "verify");
  // An account confirmed at the service directly (not through the agent).
  void NewAccount(const std::string& email, const std::string& password, const std::string& first = "Anna",
                  const std::string& last = "Nowak");
  // Through the agent: login to a fresh account, then setup as `pcName`. Phase "folders".
  void SetUpComputer(const std::string& email, const std::string& password, const std::string& pcName = "Biurko");
  // How many request lines of the service's log hold `needle`.
  int LogCount(const std::string& needle) const;

  std::unique_ptr<e2e::CloudService> svc_;
  std::unique_ptr<e2e::TestAPI> test_;
  cloud::Client cloud_ = cloud::Client::New("http://invalid.invalid");
  agent::testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<agent::Agent> agent_;
  bool cloudStopped_ = false;
  int emails_ = 0;
};

}  // namespace qmh::setup
