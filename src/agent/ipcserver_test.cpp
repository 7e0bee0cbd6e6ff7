#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/testing.h"
#include "index/search.h"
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
  int fd() const { return fd_.get(); }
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
  void Start(const State& s = State{}, const PipeLimits& lim = PipeLimits{}) {
    ASSERT_FALSE(save(s, dir_.path()));
    Options o;
    o.DataDir = dir_.path();
    o.Protector = std::make_shared<MarkProtector>();
    o.Lang = "en";
    o.OpenIndex = opener_;
    agent_ = std::move(Agent::New(o)).value();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    sock_ = dir_.file("run/agent.sock");
    server_ = std::thread([this, ctx = ctx, lim] { served_ = agent_->ServePipe(ctx, sock_, lim); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (server_.joinable()) {
      cancel_();
      server_.join();
      EXPECT_TRUE(served_.Is(core::kCanceled)) << served_.text();
      EXPECT_FALSE(std::filesystem::exists(sock_));
    }
  }
  static std::string MySID() { return platform::SidForUid(::geteuid()); }

  TempDir dir_;
  IndexOpener opener_;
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

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Lifts the soft descriptor limit to at least `want`; false when the hard one is lower.
bool RaiseFdLimit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Whether the server closes `fd` within `within`; reads nothing, so what the server
// sent stays unread.
bool ClosedWithin(int fd, std::chrono::milliseconds within) {
  const auto deadline = SteadyClock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{fd, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string StatusLine(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"status\"}\n"; }

TEST_F(PipeServer, ThousandHalfLinesHoldFewThreads) {
  constexpr int kConns = 1000;
  if (!RaiseFdLimit(2 * kConns + 256)) GTEST_SKIP() << "descriptor limit too low";
  Start();
  { RawConn wait(sock_); }  // the server is listening
  const int before = ThreadCount();
  std::vector<platform::Fd> held;
  for (int i = 0; i < kConns; ++i) {
    auto c = platform::ConnectUnix(sock_);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().text();
    ASSERT_FALSE(platform::WriteAll(c->get(), "{\"id\":1,\"method\":\"sta"));
    held.push_back(std::move(c).value());
  }
  // Accepted in order, so its answer comes after the server has taken every other one.
  RawConn other(sock_);
  const auto t0 = SteadyClock::now();
  other.Send(StatusLine(2));
  EXPECT_EQ(other.ReadJson()["id"], 2);
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  EXPECT_LT(ThreadCount(), 64) << "before: " << before;
}

TEST_F(PipeServer, IncompleteLineHasADeadline) {
  PipeLimits lim;
  lim.lineDeadline = 300ms;
  Start(State{}, lim);
  RawConn idle(sock_);
  RawConn answered(sock_);
  answered.Send(StatusLine(1));
  EXPECT_EQ(answered.ReadJson()["id"], 1);

  // One byte every 50 ms: the whole line would take 1.4 s.
  RawConn slow(sock_);
  const std::string line = StatusLine(3);
  const auto t0 = SteadyClock::now();
  bool cut = false;
  for (char ch : line) {
    if (slow.TrySend(std::string_view(&ch, 1)) || ClosedWithin(slow.fd(), 50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(SteadyClock::now() - t0, 300ms);
  EXPECT_FALSE(slow.ReadLine().has_value());  // closed without an answer

  // Quiet connections with nothing pending stay.
  idle.Send(StatusLine(4));
  EXPECT_EQ(idle.ReadJson()["id"], 4);
  answered.Send(StatusLine(5));
  EXPECT_EQ(answered.ReadJson()["id"], 5);
}

TEST_F(PipeServer, SubscriberThatNeverReadsIsCutOff) {
  struct Case {
    const char* name;
    std::size_t maxOutput;
    std::chrono::milliseconds stall;
  };
  const Case cases[] = {
      {"queued output over the cap", 256 << 10, 60s},
      {"output that does not move", 64 << 20, 500ms},
  };
  State s;
  s.owner_sid = MySID();
  const std::string big(2048, 'p');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipeLimits lim;
    lim.maxOutput = tc.maxOutput;
    lim.writeStall = tc.stall;
    Start(s, lim);
    RawConn deaf(sock_);
    RawConn reader(sock_);
    for (RawConn* c : {&deaf, &reader}) {
      c->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
      EXPECT_EQ(c->ReadJson()["result"], true);
    }
    // The reader counts what it got; the emitter keeps at most 32 events ahead of it,
    // so only the deaf client falls behind.
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    bool marked = false, ended = false;
    std::thread rt([&] {
      while (auto l = reader.ReadLine()) {
        std::lock_guard lk(mu);
        ++got;
        marked = marked || l->find("\"/marker\"") != std::string::npos;
        cv.notify_all();
        if (marked) break;
      }
      std::lock_guard lk(mu);
      ended = true;
      cv.notify_all();
    });
    bool keptUp = true;
    for (int i = 0; keptUp && i < 3000 && !ClosedWithin(deaf.fd(), 0ms); ++i) {
      {
        std::unique_lock lk(mu);
        keptUp = cv.wait_for(lk, 10s, [&] { return ended || i - got < 32; }) && !ended;
      }
      if (keptUp) agent_->emit(kEvNeedAccess, core::OrderedJson(NeedAccessEvent{"/" + big}));
    }
    EXPECT_TRUE(keptUp) << "the reader fell behind or was cut off";
    EXPECT_TRUE(ClosedWithin(deaf.fd(), 10s));
    // The reader still gets what comes next.
    agent_->emit(kEvNeedAccess, core::OrderedJson(NeedAccessEvent{"/marker"}));
    {
      std::unique_lock lk(mu);
      EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return ended; }));
      EXPECT_TRUE(marked) << "after " << got;
    }
    if (!marked) ::shutdown(reader.fd(), SHUT_RDWR);
    rt.join();
    Stop();
  }
}

TEST_F(PipeServer, ConnectionsBeyondTheCapAreClosed) {
  PipeLimits lim;
  lim.maxConns = 3;
  Start(State{}, lim);
  std::vector<std::unique_ptr<RawConn>> in;
  for (int i = 0; i < 3; ++i) {
    in.push_back(std::make_unique<RawConn>(sock_));
    in.back()->Send(StatusLine(i));
    EXPECT_EQ(in.back()->ReadJson()["id"], i);
  }
  RawConn extra(sock_);
  EXPECT_TRUE(ClosedWithin(extra.fd(), 5s));
  EXPECT_FALSE(extra.ReadLine().has_value());

  in.pop_back();
  // Room again once the server has seen that one go.
  const auto deadline = SteadyClock::now() + 10s;
  bool served = false;
  while (!served && SteadyClock::now() < deadline) {
    RawConn again(sock_);
    served = !again.TrySend(StatusLine(9)) && again.ReadLine().has_value();
  }
  EXPECT_TRUE(served);
  for (auto& c : in) {
    c->Send(StatusLine(7));
    EXPECT_EQ(c->ReadJson()["id"], 7);
  }
}

TEST_F(PipeServer, PipelinedRequestsAreAllAnsweredBeforeClosing) {
  struct Case {
    int workers, perConnRunning, perConnPending;
  };
  const Case cases[] = {{1, 1, 1}, {2, 1, 2}, {16, 4, 32}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.perConnPending);
    PipeLimits lim;
    lim.workers = tc.workers;
    lim.perConnRunning = tc.perConnRunning;
    lim.perConnPending = tc.perConnPending;
    Start(State{}, lim);
    RawConn c(sock_);
    std::string batch;
    for (int i = 1; i <= 100; ++i) batch += StatusLine(i);
    batch += R"({"id":101,"method":"status"})";  // the last one ends with the stream
    c.Send(batch);
    ::shutdown(c.fd(), SHUT_WR);
    std::vector<int> ids;
    for (int i = 0; i < 101; ++i) {
      auto j = c.ReadJson();
      ASSERT_TRUE(j.contains("id")) << "answer " << i;
      ids.push_back(j["id"].get<int>());
    }
    if (tc.perConnRunning == 1) {
      for (int i = 0; i < 101; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], i + 1);
    } else {
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
      EXPECT_EQ(ids.front(), 1);
      EXPECT_EQ(ids.back(), 101);
    }
    EXPECT_FALSE(c.ReadLine().has_value());
    Stop();
  }
}

// A child process that becomes another user and runs `body` there with a pipe to the
// parent and one from it; the body's result is the child's exit status.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<int(int toParent, int fromParent)>& body) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own pipe ends: a copy of another child's would keep that one waiting.
      const unsigned lo = static_cast<unsigned>(std::min(up[1], down[0]));
      const unsigned hi = static_cast<unsigned>(std::max(up[1], down[0]));
      ::close_range(3, lo - 1, 0);
      ::close_range(lo + 1, hi - 1, 0);
      ::close_range(hi + 1, ~0u, 0);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      ::_exit(body(up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  // Closing the pipe to the child is its cue to end.
  ~AsUser() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // One byte from the child; false when it ended without sending it.
  bool WaitReady() {
    char b = 0;
    return ::read(from_, &b, 1) == 1;
  }
  // Everything the child sends until it ends.
  std::string ReadAll() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  int to_ = -1;
};

// Holds `n` connections that never send anything until the parent lets go.
int HoldSilent(const std::string& sock, int n, int toParent, int fromParent) {
  std::vector<platform::Fd> held;
  for (int i = 0; i < n; ++i) {
    auto c = platform::ConnectUnix(sock);
    if (c.ok()) held.push_back(std::move(c).value());
  }
  if (::write(toParent, "r", 1) != 1) return 5;
  char b;
  while (::read(fromParent, &b, 1) > 0) {
  }
  return 0;
}

// One "status" on a fresh connection; the answer line goes to the parent.
int AskStatus(const std::string& sock, int toParent) {
  auto c = platform::ConnectUnix(sock);
  if (!c.ok()) return 4;
  RawConn conn(std::move(c).value());
  if (conn.TrySend(StatusLine(5))) return 5;
  auto line = conn.ReadLine();
  if (!line) return 6;
  return ::write(toParent, line->data(), line->size()) < 0 ? 7 : 0;
}

// Another account opening connection after connection and sending nothing must leave
// room for the owner and for root, whatever the order of arrival.
TEST_F(PipeServer, OtherUsersCannotCrowdOutTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kOwner = 65533;
  struct Case {
    const char* name;
    std::vector<uid_t> crowd;
    int each;
  };
  const Case cases[] = {
      {"one user opens far more than its share", {65534}, 40},
      {"several users fill all but the reserve", {65534, 65532, 65531}, 8},
  };
  State s;
  s.owner_sid = platform::SidForUid(kOwner);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipeLimits lim;
    lim.maxConns = 24;
    lim.reserved = 4;
    lim.perUser = 8;
    lim.firstRequest = 60s;  // the crowd stays for the whole case
    Start(s, lim);
    { RawConn wait(sock_); }  // the server is listening
    ::chmod(dir_.path().c_str(), 0755);  // let the other users reach the socket
    std::vector<std::unique_ptr<AsUser>> crowd;
    for (uid_t uid : tc.crowd) {
      crowd.push_back(std::make_unique<AsUser>(
          uid, [&](int up, int down) { return HoldSilent(sock_, tc.each, up, down); }));
      ASSERT_TRUE(crowd.back()->WaitReady());
    }
    // Accepted after the whole crowd: the server has seen every one of those first.
    AsUser owner(kOwner, [&](int up, int) { return AskStatus(sock_, up); });
    const std::string got = owner.ReadAll();
    EXPECT_EQ(got.rfind(R"({"id":5,"result":{)", 0), 0u) << got;
    RawConn root(sock_);
    root.Send(StatusLine(6));
    EXPECT_EQ(root.ReadJson()["id"], 6);
    crowd.clear();
    Stop();
  }
}

// A connection that says nothing is cut once its user holds more such connections than
// allowed; one that made a request stays however quiet it is afterwards.
TEST_F(PipeServer, ConnectionsWithoutARequestAreCut) {
  struct Case {
    const char* name;
    std::size_t allowed;
    int silent;
  };
  const Case cases[] = {{"none allowed", 0, 1}, {"more than allowed", 2, 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PipeLimits lim;
    lim.firstRequest = 200ms;
    lim.quietPerUser = tc.allowed;
    Start(State{}, lim);
    RawConn talker(sock_);
    talker.Send(StatusLine(1));
    EXPECT_EQ(talker.ReadJson()["id"], 1);
    std::vector<std::unique_ptr<RawConn>> silent;
    for (int i = 0; i < tc.silent; ++i) silent.push_back(std::make_unique<RawConn>(sock_));
    for (auto& c : silent) EXPECT_TRUE(ClosedWithin(c->fd(), 10s));
    talker.Send(StatusLine(2));
    EXPECT_EQ(talker.ReadJson()["id"], 2);
    Stop();
  }
}

// The index's side of a search: waits for its context, then tells how it ended.
struct SearchProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::optional<bool> stopped;  // set when the search returns: whether its context ended
};

class ProbeIndex final : public Index {
 public:
  explicit ProbeIndex(std::shared_ptr<SearchProbe> p) : p_(std::move(p)) {}
  void Sync(std::vector<IndexFolder>) override {}
  core::Result<std::map<std::string, int64_t>> FolderCounts() override { return std::map<std::string, int64_t>{}; }
  core::Result<std::vector<index::File>> Search(const core::Context& ctx, const std::string& q, int64_t) override {
    if (q == "long") return index::kQueryTooLong;
    {
      std::lock_guard lk(p_->mu);
      p_->entered = true;
      p_->cv.notify_all();
    }
    const bool ended = ctx.WaitFor(10s);
    std::lock_guard lk(p_->mu);
    p_->stopped = ended;
    p_->cv.notify_all();
    return ended ? core::Result<std::vector<index::File>>(ctx.err()) : std::vector<index::File>{};
  }
  core::Error Close() override { return {}; }

 private:
  std::shared_ptr<SearchProbe> p_;
};

TEST_F(PipeServer, SearchEndsWithItsConnection) {
  auto probe = std::make_shared<SearchProbe>();
  opener_ = [probe](const std::string&, ProgressFn) -> core::Result<std::unique_ptr<Index>> {
    return std::unique_ptr<Index>(std::make_unique<ProbeIndex>(probe));
  };
  State s;
  s.owner_sid = MySID();
  Start(s);
  {
    RawConn c(sock_);
    c.Send(R"({"id":1,"method":"search","params":{"q":"long"}})" "\n");
    auto j = c.ReadJson();
    EXPECT_EQ(j["error"]["code"], "bad_request");
    EXPECT_EQ(j["error"]["message"], index::kQueryTooLong.text());
    c.Send(R"({"id":2,"method":"search","params":{"q":"raport"}})" "\n");
    std::unique_lock lk(probe->mu);
    ASSERT_TRUE(probe->cv.wait_for(lk, 10s, [&] { return probe->entered; }));
  }  // the client goes
  std::unique_lock lk(probe->mu);
  ASSERT_TRUE(probe->cv.wait_for(lk, 20s, [&] { return probe->stopped.has_value(); }));
  EXPECT_TRUE(*probe->stopped) << "the search ran on after its client left";
}

}  // namespace
}  // namespace qmh::agent
