/*
 * Helpers for outage tests and the OutageTest fixture built on them. Count and WaitInDir let a
 * test block until the agent's log holds a phrase a given number of times, woken by writes in the
 * log's folder instead of sleeping. OpenFds and Threads read /proc to measure a running program's
 * descriptors and threads. The fixture is used in order: SetUp makes the share and the log path,
 * SetUpComputer registers the account and shares the folder, and PairPhone logs a phone in and
 * pairs it through a running `qmhctl pair`.
 */
#include "fixture.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/json.h"

namespace qmh::outages {

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: the search resumes after each one, so Count("aaaa", "aa") is 2.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool WaitInDir(const std::string& dir, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // IN_CREATE is in the mask, so a file that first appears in the folder also wakes the wait.
  return setup::WaitOnChanges(dir, IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE, done, limit);
}

int OpenFds(pid_t pid) {
  int n = 0;
  // Each entry of /proc/<pid>/fd is one open descriptor; the throwing iterator fails once the
  // process is gone.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

int Threads(pid_t pid) {
  int n = 0;
  // /proc/<pid>/task has one entry per thread of the process.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

void OutageTest::SetUp() {
  Programs::SetUp();
  share_ = dir_.file("Dom");
  std::filesystem::create_directories(share_);
  std::ofstream(share_ + "/zakupy.txt") << "chleb, mleko\n";
  // Only the path is stored here; AwaitAgentLog relies on it being set before use.
  agentLog_ = dir_.file("data/logs/agent.log");
}

void OutageTest::SetUpComputer(const std::string& email) {
  const auto owner = Owner();
  // Each step needs the previous one, and the first failing ASSERT ends the setup; register reads
  // the password twice from its input.
  ASSERT_EQ(Ctl(owner, {"register", email}, "Anna\nNowak\n" + std::string(kPassword) + "\n" + kPassword + "\n").status,
            0);
  ASSERT_EQ(Ctl(owner, {"verify", MailCode(email)}, std::string(kPassword) + "\n").status, 0);
  ASSERT_EQ(Ctl(owner, {"setup", "Biurko"}, std::string(kPassword) + "\n").status, 0);
  auto shared = Ctl(owner, {"share", share_});
  ASSERT_EQ(shared.status, 0) << shared.err;
}

std::vector<std::string> OutageTest::PhoneArgs(const std::string& state, const std::string& bind,
                                               std::vector<std::string> args) {
  // The common flags come before `args`, so the subcommand and its arguments always end the list.
  std::vector<std::string> all = {"-server", Base(), "-state", dir_.file(state), "-bind", bind};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

e2e::Ran OutageTest::Phone(const std::string& state, const std::string& bind, std::vector<std::string> args,
                           const std::string& input) {
  return Run(std::nullopt, "tools/qmh-phone/qmh-phone", PhoneArgs(state, bind, std::move(args)), input);
}

void OutageTest::PairPhone(const std::string& email, const std::string& name, const std::string& state,
                           const std::string& bind) {
  auto login = Phone(state, bind, {"login", email, "--name", name}, std::string(kPassword) + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  auto pair = Start(Owner(), "cmd/qmhctl/qmhctl", {"--json", "pair"});
  // The offer's first output line is JSON whose "qr" field the phone needs to pair.
  ASSERT_TRUE(setup::WaitForText(pair->StdoutPath(), "qmh1://pair?")) << pair->Stdout() << pair->Stderr();
  const std::string first = pair->Stdout().substr(0, pair->Stdout().find('\n'));
  auto offer = core::ParseJson(first);
  ASSERT_TRUE(offer.ok()) << first;
  auto paired = Phone(state, bind, {"pair", (*offer)["qr"]}, std::string(kPassword) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.out << paired.err;
  // `qmhctl pair` must exit successfully within 20 seconds once the phone has paired.
  ASSERT_EQ(pair->Wait(std::chrono::seconds(20)), 0) << pair->Stdout() << pair->Stderr();
}

bool OutageTest::AwaitAgentLog(const std::string& needle, int n, std::chrono::milliseconds limit) {
  // The log's folder is watched rather than the file, so the wait still wakes when the log is
  // created after it begins.
  return WaitInDir(
      agentLog_.substr(0, agentLog_.rfind('/')), [&] { return Count(AgentLog(), needle) >= n; }, limit);
}

}  // namespace qmh::outages
