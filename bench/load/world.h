// The programs a load run drives, as users run them: qmh-cloud (development, test roads),
// qmh-agent with its own socket, settings and data in a private folder, set up through
// qmhctl with a fresh account; phones log in and pair in-process, exactly as qmh-phone
// does, with the offer "qmhctl pair" shows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/clouddev/cloud_service.h"
#include "../../tests/e2e/process.h"
#include "core/error.h"
#include "qmh-phone/state.h"

namespace qmh::load {

class World {
 public:
  // Starts the service and the agent under `dir` (an existing, empty folder), and sets
  // the computer up with a new account. `bin` is the build folder.
  static core::Result<std::unique_ptr<World>> Start(const std::string& bin, const std::string& dir);
  ~World();  // kills what still runs
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  core::Error Share(const std::string& folder);
  // The files the index holds in all shared folders together.
  core::Result<int64_t> IndexedFiles();
  // A new phone, logged in and paired with the computer.
  core::Result<phone::State> PairPhone(const std::string& name);

  pid_t AgentPid() const { return agent_->pid(); }
  const std::string& AgentLog() const { return agentLog_; }
  // SIGTERM to the agent and then the service; an error unless both end cleanly in time.
  core::Error Stop();

 private:
  World(std::string bin, std::string dir);
  // qmhctl as the computer's owner with `input` on its standard input.
  std::vector<std::string> CtlArgv(std::vector<std::string> args, const std::string& input);
  core::Result<std::string> Ctl(std::vector<std::string> args, const std::string& input = "");

  std::string bin_, dir_, email_, password_;
  std::map<std::string, std::string> env_;
  std::string agentLog_;
  std::unique_ptr<e2e::CloudService> svc_;
  std::unique_ptr<e2e::Process> agent_;
  int inputs_ = 0;
};

}  // namespace qmh::load
