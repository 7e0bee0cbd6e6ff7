#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "agent/testing.h"
#include "platform/unix_socket.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

// A raw connection to the server, reading answers line by line.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto c = platform::ConnectUnix(path);
      if (c.ok()) {
        fd_ = std::move(c).value();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "server never listened";
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the server is starting
    }
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  explicit RawConn(platform::Fd fd) : fd_(std::move(fd)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) { ASSERT_FALSE(platform::WriteAll(fd_.get(), bytes)); }
  core::Error TrySend(std::string_view bytes) { return platform::WriteAll(fd_.get(), bytes); }
  // The next line without its line feed; nothing when the server closed the connection.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  core::Json ReadJson() {
    auto l = ReadLine();
    if (!l) return core::Json();
    auto j = core::ParseJson(*l);
    return j.ok() ? *j : core::Json();
  }

 private:
  platform::Fd fd_;
  std::string buf_;
};

class PipeServer : public ::testing::Test {
 protected:
  void Start(const State& s = State{}) {
    ASSERT_FALSE(save(s, dir_.path()));
    Options o;
    o.DataDir = dir_.path();
    o.Protector = std::make_shared<MarkProtector>();
    o.Lang = "en";
    agent_ = std::move(Agent::New(o)).value();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    sock_ = dir_.file("run/agent.sock");
    server_ = std::thread([this, ctx = ctx] { served_ = agent_->ServePipe(ctx, sock_); });
  }
  void TearDown() override {
    if (server_.joinable()) {
      cancel_();
      server_.join();
      EXPECT_TRUE(served_.Is(core::kCanceled)) << served_.text();
      EXPECT_FALSE(std::filesystem::exists(sock_));
    }
  }
  static std::string MySID() { return platform::SidForUid(::geteuid()); }

  TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::function<void()> cancel_;
  std::string sock_;
  std::thread server_;
  core::Error served_;
};

TEST_F(PipeServer, StatusRoundTrip) {
  Start();
  RawConn c(sock_);
  c.Send("{\"id\":7,\"method\":\"status\"}\n");
  auto line = c.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind(R"({"id":7,"result":{"phase":"welcome",)", 0), 0u) << *line;
  auto j = core::Json::parse(*line);
  EXPECT_EQ(j["result"]["folder_files"], core::Json::object());
  EXPECT_EQ(j["result"]["folders"], core::Json::array());
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(PipeServer, LineForms) {
  Start();
  RawConn c(sock_);
  c.Send("{\"id\":1,\"method\":\"status\"}\r\n");
  EXPECT_EQ(c.ReadJson()["id"], 1);
  c.Send("{\"id\":2,\"method\":\"status\",\"params\":null}\n");
  EXPECT_EQ(c.ReadJson()["result"]["phase"], "welcome");
  c.Send("not json\n{\"ID\":3,\"Method\":\"status\"}\n");  // the bad line is skipped
  EXPECT_EQ(c.ReadJson()["id"], 3);
}

TEST_F(PipeServer, OverlongLineClosesWithoutAnswer) {
  Start();
  RawConn c(sock_);
  std::string big = "{\"id\":9,\"method\":\"status\",\"params\":\"" + std::string(2 << 20, 'a') + "\"}\n";
  // The server closes while we may still be writing; the write's failure is expected.
  std::thread writer([&] { (void)c.TrySend(big); });
  EXPECT_FALSE(c.ReadLine().has_value());
  writer.join();
}

TEST_F(PipeServer, BeforeAnOwnerOnlyAccountMethodsPass) {
  Start();
  RawConn c(sock_);
  for (const char* m : {"set_folders", "no_such_method", "new_pairing"}) {
    c.Send(std::string("{\"id\":1,\"method\":\"") + m + "\",\"params\":{}}\n");
    auto j = c.ReadJson();
    EXPECT_EQ(j["error"], (core::Json{{"code", "not_ready"}, {"message", "najpierw zaloguj się albo załóż konto"}})) << m;
  }
}

TEST_F(PipeServer, OwnerSeesUnknownMethods) {
  State s;
  s.owner_sid = MySID();
  Start(s);
  RawConn c(sock_);
  c.Send("{\"id\":4,\"method\":\"no_such_method\"}\n");
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"id":4,"error":{"code":"unknown_method"}})"));
}

TEST_F(PipeServer, SystemAccountIsServedWhoeverOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  State s;
  s.owner_sid = "S-1-22-1-4242";
  Start(s);
  RawConn c(sock_);
  c.Send("{\"id\":1,\"method\":\"status\"}\n");
  EXPECT_EQ(c.ReadJson()["result"]["owner_sid"], "S-1-22-1-4242");
}

TEST_F(PipeServer, AnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  State s;
  s.owner_sid = "S-1-22-1-4242";
  Start(s);
  { RawConn wait(sock_); }  // the server is listening
  ::chmod(dir_.path().c_str(), 0755);  // let the other user reach the socket
  // A child process becomes another user and reports what it got through a pipe.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto fd = platform::ConnectUnix(sock_);
    if (!fd.ok()) ::_exit(4);
    const char req[] = "{\"id\":5,\"method\":\"status\"}\n";
    if (::send(fd->get(), req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(5);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd->get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    if (::write(p[1], got.data(), got.size()) < 0) ::_exit(6);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // One answer, then the server closed the connection (the child read to the end).
  EXPECT_EQ(got,
            "{\"id\":5,\"error\":{\"code\":\"other_user\",\"message\":\"Quillmere Home skonfigurował inny użytkownik "
            "tego komputera\"}}\n");
}

TEST_F(PipeServer, SubscribeForwardsEventsOnce) {
  State s;
  s.owner_sid = MySID();
  Start(s);
  RawConn c(sock_);
  c.Send("{\"id\":1,\"method\":\"subscribe\"}\n");
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"id":1,"result":true})"));
  agent_->emitState();
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"event":"state","data":null})"));
  agent_->emit(kEvNeedAccess, core::OrderedJson(NeedAccessEvent{"/srv/a"}));
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"event":"need_access","data":{"path":"/srv/a"}})"));
  c.Send("{\"id\":2,\"method\":\"subscribe\"}\n");
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"id":2,"error":{"code":"unknown_method"}})"));
  agent_->emitState();
  EXPECT_EQ(c.ReadJson()["event"], "state");
}

TEST_F(PipeServer, RepeatedSubscribeBeforeAnOwner) {
  Start();
  RawConn c(sock_);
  c.Send("{\"id\":1,\"method\":\"subscribe\"}\n{\"id\":2,\"method\":\"subscribe\"}\n");
  EXPECT_EQ(c.ReadJson(), core::Json::parse(R"({"id":1,"result":true})"));
  EXPECT_EQ(c.ReadJson()["error"]["code"], "not_ready");
}

TEST_F(PipeServer, ManyConnectionsAndStopEndsThemAll) {
  Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(sock_));
    conns.back()->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
    EXPECT_EQ(conns.back()->ReadJson()["result"], true);
  }
  cancel_();
  server_.join();
  EXPECT_TRUE(served_.Is(core::kCanceled));
  for (auto& c : conns) EXPECT_FALSE(c->ReadLine().has_value());
}

}  // namespace
}  // namespace qmh::agent
