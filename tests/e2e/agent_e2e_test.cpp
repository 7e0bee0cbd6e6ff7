// The agent and qmhctl as programs: start-up, logging, the socket, service mode.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/json.h"
#include "platform/unix_socket.h"
#include "process.h"

namespace qmh::e2e {
namespace {

// Joins the build folder that QMH_BINARY_DIR names with a path relative to it, such as
// "cmd/qmhctl/qmhctl".
std::string bin(const std::string& rel) {
  return std::string(QMH_BINARY_DIR) + "/" + rel;
}

class AgentProgram : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp folder holding data, settings, config and the socket; run/ is
  // not made here, so the agent has to make it. LC_ALL and LC_MESSAGES are empty so the language
  // comes from LANG, and QMH_SERVICE_USER is the effective user's name, or root when getpwuid
  // finds none.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    data_ = dir_ + "/data";
    sock_ = dir_ + "/run/agent.sock";
    passwd* pw = ::getpwuid(::geteuid());
    env_ = {{"QMH_SETTINGS", dir_ + "/settings"},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"NOTIFY_SOCKET", ""},
            {"QMH_PIPE", sock_},
            {"QMH_SERVICE_USER", pw != nullptr ? pw->pw_name : "root"},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "pl_PL.UTF-8"}};
  }
  // The error_code form keeps a failed removal from throwing in teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Entries in extra replace env_ entries of the same name, so a test can set NOTIFY_SOCKET
  // without touching the others.
  std::unique_ptr<Process> StartAgent(std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Process>(
        std::vector<std::string>{bin("cmd/qmh-agent/qmh-agent"), "-data", data_, "-pipe=" + sock_}, env, dir_);
  }
  // Waits until the socket answers (the agent is starting), at most 10 s.
  bool WaitListening() {
    // Polls every 10 ms, so a start is noticed within about that much of the socket accepting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::ConnectUnix(sock_).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // qmhctl runs with the same environment as the agent, so its QMH_PIPE names the agent's socket.
  Ran Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), bin("cmd/qmhctl/qmhctl"));
    return RunToEnd(std::move(args), env_, dir_);
  }

  std::string dir_, data_, sock_;
  std::map<std::string, std::string> env_;
};

TEST_F(AgentProgram, ConsoleRunLogsAndAnswers) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitListening()) << agent->Stderr();

  std::string log = ReadFile(data_ + "/logs/agent.log");
  // The first log line must be "YYYY/MM/DD hh:mm:ss Quillmere Home – start (dane: <data folder>)"
  // ending in a newline; a console run also writes it to stderr.
  std::regex start(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Quillmere Home – start \(dane: )" + data_ + R"(\)\n)");
  EXPECT_TRUE(std::regex_search(log, start)) << log;
  EXPECT_NE(agent->Stderr().find("Quillmere Home – start"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto text = Ctl({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("faza:         welcome"), std::string::npos) << text.out;

  auto js = Ctl({"--json", "status"});
  ASSERT_EQ(js.status, 0) << js.err;
  // rfind at 0 is a prefix check, so the key order and the first fields of the JSON are held
  // exactly, not just their values.
  EXPECT_EQ(js.out.rfind(R"({"phase":"welcome","online":false,"lang":"pl","folders":[],)", 0), 0u) << js.out;
  auto j = core::Json::parse(js.out);
  EXPECT_EQ(j["phase"], "welcome");
  EXPECT_EQ(j["lang"], "pl");  // from LANG
  EXPECT_EQ(j["folders"], core::Json::array());
  EXPECT_EQ(j["phones"], core::Json::array());
  EXPECT_EQ(j["history"], core::Json::array());
  EXPECT_EQ(j["folder_files"], core::Json::object());

  // Before any login, a call that changes folders fails with exit status 1 and the not_ready
  // message.
  auto bad = Ctl({"call", "set_folders", R"({"folders":[]})"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not_ready: najpierw zaloguj się albo załóż konto"), std::string::npos) << bad.err;

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(10)), 0);
  // After SIGTERM the agent exits 0 and removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

TEST_F(AgentProgram, ServiceModeNotifiesAndStops) {
  // The service manager's side: a datagram socket that receives the notifications.
  const std::string nsock = dir_ + "/notify";
  // The receive timeout of 10 s makes recvNote return an empty string instead of hanging when no
  // notification comes, and an empty string then fails the find.
  platform::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", nsock.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto recvNote = [&] {
    char buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };

  // READY=1 is read before waiting for the socket, so the agent sends it by the time the socket
  // answers, or within the 10 s timeout.
  auto agent = StartAgent({{"NOTIFY_SOCKET", nsock}});
  EXPECT_NE(recvNote().find("READY=1"), std::string::npos);
  ASSERT_TRUE(WaitListening());
  agent->Signal(SIGTERM);
  EXPECT_NE(recvNote().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(10)), 0);
  // With NOTIFY_SOCKET set, nothing goes to stderr; the start line is only in the log file.
  EXPECT_EQ(agent->Stderr(), "");  // a service logs to its file only
  EXPECT_NE(ReadFile(data_ + "/logs/agent.log").find("Quillmere Home – start"), std::string::npos);
}

TEST_F(AgentProgram, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each case must exit with status 2 and have stderr begin with the given text; --pdf-text is
  // refused like any unknown flag, since its "-pdf-text" name is not defined.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\nUsage of qmh-agent:\n"},
      // The PDF child reads only the descriptor it is handed; a path is no command line.
      {{"--pdf-text", "/etc/passwd"}, "flag provided but not defined: -pdf-text\nUsage of qmh-agent:\n"},
      {{"-data"}, "flag needs an argument: -data\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin("cmd/qmh-agent/qmh-agent")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunToEnd(argv, env_, dir_);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
  }
  // A refused command line leaves no data folder behind.
  EXPECT_FALSE(std::filesystem::exists(data_));
}

// Without an agent to talk to, a mistyped command still gets the usage text.
TEST_F(AgentProgram, QmhctlAnswersAnUnknownCommandWithItsUsage) {
  // "-help" and the near miss "stat" are treated like any unknown verb: status 2 and the usage
  // text, without reaching a socket.
  for (const char* verb : {"bogus", "-help", "stat"}) {
    auto r = Ctl({verb});
    EXPECT_EQ(r.status, 2) << verb << ": " << r.err;
    EXPECT_EQ(r.err.rfind("użycie: qmhctl", 0), 0u) << verb << ": " << r.err;
  }
}

TEST_F(AgentProgram, LogFolderThatCannotBeMadeEndsTheStart) {
  // A plain file stands where the data folder's parent should be, so making the logs folder fails
  // and the agent exits with status 1 naming mkdir.
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ + "/file") << "x"; }
  auto r = RunToEnd({bin("cmd/qmh-agent/qmh-agent"), "-data", dir_ + "/file/sub", "-pipe", sock_}, env_, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mkdir"), std::string::npos) << r.err;
}

TEST_F(AgentProgram, UnreadableStateStartsAgain) {
  std::filesystem::create_directories(data_);
  {
    // The stored session cannot be decrypted; the agent must keep the file under a timestamped
    // name, start from welcome, drop the email and take the language from LANG rather than the
    // stored "de".
    std::ofstream(data_ + "/state.json") << R"({"version":1,"lang":"de","email":"a@b.c","session_enc":"AAAAAAAA"})";
  }
  auto agent = StartAgent();
  ASSERT_TRUE(WaitListening()) << agent->Stderr();
  std::string log = ReadFile(data_ + "/logs/agent.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(stan nieczytelny \(odszyfrowanie sesji: .+\) – zapisany jako )"
                                                R"(state\.json\.nieczytelny-\d{8}-\d{6}, start od logowania)")))
      << log;
  auto js = Ctl({"--json", "status"});
  auto j = core::Json::parse(js.out);
  EXPECT_EQ(j["phase"], "welcome");
  EXPECT_EQ(j["lang"], "pl");
  EXPECT_FALSE(j.contains("email"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(AgentProgram, SecondAgentOnTheSameSocketFails) {
  auto first = StartAgent();
  ASSERT_TRUE(WaitListening());
  // A second agent with its own data folder but the same socket path must exit with status 1,
  // leaving the first one serving.
  auto r = RunToEnd({bin("cmd/qmh-agent/qmh-agent"), "-data", dir_ + "/data2", "-pipe", sock_}, env_, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("potok zajęty"), std::string::npos) << r.err;
  EXPECT_TRUE(platform::ConnectUnix(sock_).ok());  // the first one still serves
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(std::chrono::seconds(10)), 0);
}

TEST_F(AgentProgram, CtlRefusesAServerOfAnotherAccount) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitListening());
  auto env = env_;
  // The expected service account is set to one that does not run the agent; the full wording with
  // both names is only checked when running as root, where the serving account is known to be
  // root.
  env["QMH_SERVICE_USER"] = ::geteuid() == 0 ? "nobody" : "root";
  auto r = RunToEnd({bin("cmd/qmhctl/qmhctl"), "status"}, env, dir_);
  EXPECT_EQ(r.status, 1);
  // The message names the account that serves the socket and the way out.
  EXPECT_NE(r.err.find("QMH_SERVICE_USER="), std::string::npos) << r.err;
  if (::geteuid() == 0) {
    EXPECT_NE(r.err.find("konto root, a nie konto usługi nobody"), std::string::npos) << r.err;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace qmh::e2e
