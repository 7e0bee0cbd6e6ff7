// What the outage tests start from: qmh-agent, qmh-cloud and qmh-phone as programs, a
// shared folder, an account and the computer set up, and waits on what the programs
// write to their logs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../e2e/testfiles.h"
#include "../setup/programs.h"

namespace qmh::outages {

inline constexpr const char* kPassword = "hasło-do-konta";
inline constexpr int kNoConnection = 8;  // qmh-phone: no connection to the computer, or it broke off

using e2e::Sha256;
using e2e::WriteRandom;
// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle);
// Waits until `done` holds (at most `limit`), looking again whenever something in
// `dir` is created or written, and at least every 100 ms.
bool WaitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds limit);
// Open descriptors and threads of a process.
int OpenFds(pid_t pid);
int Threads(pid_t pid);

class OutageTest : public setup::Programs {
 protected:
  void SetUp() override;

  // The cloud service's base URL, as the agent and the phones reach it.
  virtual std::string Base() { return svc_->Base(); }
  // The code mailed to `email` last.
  virtual std::string MailCode(const std::string& email) { return Code(email); }

  // A confirmed account, the computer set up, `share_` shared.
  void SetUpComputer(const std::string& email);
  // Logs a phone in (state file `state`) and pairs it through "qmhctl pair".
  void PairPhone(const std::string& email, const std::string& name, const std::string& state,
                 const std::string& bind);
  std::vector<std::string> PhoneArgs(const std::string& state, const std::string& bind,
                                     std::vector<std::string> args);
  e2e::Ran Phone(const std::string& state, const std::string& bind, std::vector<std::string> args,
                 const std::string& input = "");

  std::string AgentLog() { return e2e::ReadFile(agentLog_); }
  // Waits until the agent's log holds `needle` at least `n` times.
  bool AwaitAgentLog(const std::string& needle, int n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::string share_;
  std::string agentLog_;
};

}  // namespace qmh::outages
