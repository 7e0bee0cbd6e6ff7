// The desktop-less road as tests drive it: qmh-agent as a program against qmh-cloud,
// and qmhctl run as the computer's users run it.
#pragma once

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../clouddev/cloud_service.h"
#include "../e2e/process.h"
#include "agent/testing.h"
#include "core/json.h"
#include "platform/unix_socket.h"

namespace qmh::setup {

inline std::string bin(const std::string& rel) { return std::string(QMH_BINARY_DIR) + "/" + rel; }

inline std::string myUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Waits until something accepts connections on `sock` (at most 10 s), looking again
// whenever its folder changes.
inline bool WaitListening(const std::string& sock) {
  const std::string dir = sock.substr(0, sock.rfind('/'));
  std::filesystem::create_directories(dir);
  platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(in.get(), dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::ConnectUnix(sock).ok()) return true;
    // bind and listen follow each other closely: a change may come just before listen.
    pollfd p{in.get(), POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[4096];
    while (::read(in.get(), buf, sizeof buf) > 0) {
    }
  }
  return false;
}

// Checks `ready` whenever `path` (a file or a folder) sees one of the inotify events in
// `mask`, and at least every 100 ms, until it holds or `limit` passes.
inline bool WaitOnChanges(const std::string& path, uint32_t mask, const std::function<bool()>& ready,
                          std::chrono::milliseconds limit) {
  platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(in.get(), path.c_str(), mask);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{in.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    while (::read(in.get(), buf, sizeof buf) > 0) {
    }
  }
}

// Waits until the file at `path` holds `needle` (at most `limit`), looking again
// whenever something in its folder is written.
inline bool WaitForText(const std::string& path, const std::string& needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return WaitOnChanges(path.substr(0, path.rfind('/')), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE,
                       [&] { return e2e::ReadFile(path).find(needle) != std::string::npos; }, limit);
}

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // other users reach the socket
    sock_ = dir_.file("run/agent.sock");
    env_ = {{"QMH_SETTINGS", dir_.file("settings")},
            {"XDG_CONFIG_HOME", dir_.file("config")},
            {"NOTIFY_SOCKET", ""},
            {"QMH_PIPE", sock_},
            {"QMH_SERVICE_USER", myUserName()},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "pl_PL.UTF-8"}};
  }

  // `serverInSettings`: the agent learns the service's address from `Server=` of its
  // settings file instead of its command line.
  void StartAgent(std::vector<std::string> cloudArgs = {"-test-api"}, bool serverInSettings = false) {
    auto svc = e2e::CloudService::Start(std::move(cloudArgs));
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    svc_ = std::move(svc).value();
    test_ = std::make_unique<e2e::TestAPI>(cloud::Client::New(svc_->Base()));
    std::vector<std::string> argv = {bin("cmd/qmh-agent/qmh-agent"), "-data", dir_.file("data"), "-pipe=" + sock_};
    if (serverInSettings) {
      std::ofstream(dir_.file("settings"), std::ios::app) << "Server=" << svc_->Base() << "\n";
    } else {
      argv.insert(argv.end(), {"-server", svc_->Base()});
    }
    agent_ = std::make_unique<e2e::Process>(argv, env_, dir_.path());
    ASSERT_TRUE(WaitListening(sock_)) << agent_->Stderr();
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(std::chrono::seconds(10)), 0) << agent_->Stderr();
    }
    if (svc_) {
      EXPECT_EQ(svc_->Stop(), 0);
    }
  }

  // A program of the build with `input` on its standard input, as the user `uid`
  // (nothing: as this process's own user); `started` keeps it running instead of waiting.
  std::vector<std::string> Argv(std::optional<uid_t> uid, const std::string& program, std::vector<std::string> args,
                                const std::string& input, std::map<std::string, std::string>& env) {
    const std::string inFile = dir_.file("input" + std::to_string(++inputs_));
    std::ofstream(inFile) << input;
    ::chmod(inFile.c_str(), 0644);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$QMH_TEST_INPUT\""};
    if (uid) {
      const std::string id = std::to_string(*uid);
      argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    argv.push_back(bin(program));
    argv.insert(argv.end(), args.begin(), args.end());
    auto merged = env_;
    merged["QMH_TEST_INPUT"] = inFile;
    for (auto& [k, v] : env) merged[k] = v;
    env = std::move(merged);
    return argv;
  }
  e2e::Ran Run(std::optional<uid_t> uid, const std::string& program, std::vector<std::string> args,
               const std::string& input = "", std::map<std::string, std::string> env = {}) {
    auto argv = Argv(uid, program, std::move(args), input, env);
    return e2e::RunToEnd(argv, env, dir_.path());
  }
  std::unique_ptr<e2e::Process> Start(std::optional<uid_t> uid, const std::string& program,
                                      std::vector<std::string> args, const std::string& input = "",
                                      std::map<std::string, std::string> env = {}) {
    auto argv = Argv(uid, program, std::move(args), input, env);
    return std::make_unique<e2e::Process>(argv, env, dir_.path());
  }
  // qmhctl with `input` on its standard input.
  e2e::Ran Ctl(std::optional<uid_t> uid, std::vector<std::string> args, const std::string& input = "",
               std::map<std::string, std::string> env = {}) {
    return Run(uid, "cmd/qmhctl/qmhctl", std::move(args), input, std::move(env));
  }

  // qmh-phone against the service, its state in the file `state` of the test's folder and
  // ICE on loopback; run to its end, or started and left running.
  std::vector<std::string> PhoneArgs(const std::string& state, std::vector<std::string> args) {
    std::vector<std::string> all = {"-server", svc_->Base(), "-state", dir_.file(state), "-bind", "127.0.0.1"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  e2e::Ran Phone(std::vector<std::string> args, const std::string& input = "", const std::string& state = "phone.json") {
    return Run(std::nullopt, "tools/qmh-phone/qmh-phone", PhoneArgs(state, std::move(args)), input);
  }
  std::unique_ptr<e2e::Process> StartPhone(std::vector<std::string> args, const std::string& input = "",
                                           const std::string& state = "phone.json") {
    return Start(std::nullopt, "tools/qmh-phone/qmh-phone", PhoneArgs(state, std::move(args)), input);
  }

  core::Json StatusJson(std::optional<uid_t> uid) {
    auto r = Ctl(uid, {"--json", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = core::ParseJson(r.out);
    return j.ok() ? *j : core::Json();
  }

  std::string Code(const std::string& email) {
    auto mail = test_->LastMail(email);
    return mail.ok() ? mail->code : "";
  }

  // The owner's uid: a user made up for the test when running as root, else ourselves.
  std::optional<uid_t> Owner() const {
    if (::geteuid() == 0) return uid_t{4242};
    return std::nullopt;
  }

  agent::testing::TempDir dir_;
  std::string sock_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<e2e::CloudService> svc_;
  std::unique_ptr<e2e::TestAPI> test_;
  std::unique_ptr<e2e::Process> agent_;
  int inputs_ = 0;
};

}  // namespace qmh::setup
