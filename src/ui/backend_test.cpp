/*
 * Tests the Backend against a fake agent that speaks the line protocol over a Unix socket, a fake
 * clock and recording hooks. FakeAgent accepts connections on one thread, serves each on another,
 * records every request as "method params" and answers it from a scripted Reply. FakeClock
 * replaces Options::sleep, so the connection loop's waits are recorded instead of slept, and it
 * cancels the loop after a set number of waits. BackendRun tests drive Run; Connected tests dial
 * the fake agent themselves and hand the client over through SetCli, then check Invoke's answers,
 * the agent's requests and the grant hooks' order; BackendLocal tests need no agent.
 */
#include "ui/backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.h"
#include "core/testing.h"
#include "platform/unix_socket.h"
#include "ui/backend_testing.h"

namespace qmh::ui {
namespace {

using core::Json;
using core::RawJSON;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Page;

// What the fake agent answers to one request.
struct Reply {
  std::string result;            // raw JSON; empty: no result member
  std::string code;              // non-empty: an error record with this code
  bool hangUp = false;           // close the connection after answering
  // Combined with hangUp, the connection closes unanswered; alone, the request is dropped and the
  // connection stays open, so the caller waits.
  bool silent = false;           // answer nothing
  std::vector<std::string> then;  // lines (events) written after the answer
};

// A socket server speaking the agent's line protocol with scripted answers, for what
// a real agent cannot be made to do on demand.
class FakeAgent {
 public:
  using Handler = std::function<Reply(const std::string& method, const std::string& params)>;

  // Each FakeAgent listens in its own temporary directory, so tests never share a socket path.
  explicit FakeAgent(Handler h) : handler_(std::move(h)), path_(dir_.at("agent.sock")) {
    auto l = platform::ListenUnix(path_);
    EXPECT_TRUE(l.ok()) << l.error().text();
    if (l.ok()) listener_ = std::move(l).value();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting the listener down ends acceptLoop; shutting each open connection down ends its serve
  // loop. The connection threads are joined outside mu_ because each serve takes mu_ as it ends to
  // remove its descriptor, and holding the lock here would deadlock.
  ~FakeAgent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
  }

  const std::string& path() const { return path_; }
  // Called on the server's thread when a connection is accepted.
  std::function<void()> onAccept;

  // "method params" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Matches on the method name plus a space, so requests("set_folders") collects only lines such
  // as "set_folders {...}" and no method whose name merely begins the same way.
  std::vector<std::string> requests(const std::string& method) {
    std::vector<std::string> out;
    for (auto& r : requests()) {
      if (r.rfind(method + " ", 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  // Loops until AcceptUnix fails, which the destructor causes by shutting the listener down.
  void acceptLoop() {
    for (;;) {
      auto c = platform::AcceptUnix(listener_.get());
      if (!c.ok()) return;
      if (onAccept) onAccept();
      std::lock_guard lk(mu_);
      int fd = c->get();
      open_.push_back(fd);
      // The raw descriptor is pushed before the Fd moves into the thread, and both happen under
      // mu_ so the destructor's shutdown pass sees every connection.
      conns_.emplace_back([this, fd = std::move(c).value()]() mutable { serve(std::move(fd)); });
    }
  }

  // Buffers bytes until a whole line is there, then handles one request per line. The request is
  // recorded before the handler runs, so even silent requests count. recv returning zero or
  // failing ends the loop.
  void serve(platform::Fd fd) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto nl = buf.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = ::recv(fd.get(), tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      Json req = Json::parse(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      std::string method = req["method"];
      // A request without params records as "method " with a trailing space, which is what the
      // test tables expect.
      std::string params = req.contains("params") ? req["params"].dump() : "";
      {
        std::lock_guard lk(mu_);
        requests_.push_back(method + " " + params);
      }
      Reply r = handler_(method, params);
      if (r.silent) {
        if (r.hangUp) break;
        continue;
      }
      // The answer is built by hand: the request's integer id, an error record with a fixed
      // message when a code is set, and the raw result when one is given. With neither, the line
      // is just {"id":N}, which the page sees as null.
      std::string line = "{\"id\":" + std::to_string(req["id"].get<int64_t>());
      if (!r.code.empty()) line += ",\"error\":{\"code\":\"" + r.code + "\",\"message\":\"x\"}";
      if (!r.result.empty()) line += ",\"result\":" + r.result;
      line += "}\n";
      // Scripted events go out in the same write, right after the answer, so the client reads them
      // straight after its subscribe reply.
      for (auto& e : r.then) line += e + "\n";
      (void)platform::WriteAll(fd.get(), line);
      if (r.hangUp) break;
    }
    std::lock_guard lk(mu_);
    // The descriptor leaves open_ before the Fd closes at the end of the function, so the
    // destructor never shuts down a number that was already closed.
    std::erase(open_, fd.get());
  }

  core::testing::TempDir dir_;
  Handler handler_;
  std::string path_;
  platform::Fd listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
};

using core::testing::LogCapture;

// A clock that never waits: each wait is recorded and moves the fake time on.
struct FakeClock {
  // Advanced by every wait; onAccept reads it to timestamp dials in fake time.
  std::atomic<int64_t> nowMs{0};
  std::mutex mu;
  std::vector<int64_t> waitsMs;
  // Stops the loop once this many waits have been asked for.
  std::size_t stopAfter = 0;
  std::function<void()> stop;
  std::function<void()> duringWait;

  // Records each wait in milliseconds, runs duringWait while the loop sits between dials, advances
  // the time, and on the stopAfter-th wait cancels. It returns ctx.done(), so the loop sees the
  // stop from the same wait; with stopAfter 3, the third wait ends Run.
  auto sleeper() {
    return [this](const core::Context& ctx, core::Clock::duration d) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      std::size_t n;
      {
        std::lock_guard lk(mu);
        waitsMs.push_back(ms);
        n = waitsMs.size();
      }
      if (duringWait) duringWait();
      nowMs += ms;
      if (n >= stopAfter && stop) stop();
      return ctx.done();
    };
  }
};

// The uid dials must find on the agent's side, which here is this process's own.
uid_t Me() { return ::geteuid(); }

// --- The connection loop --------------------------------------------------------------

TEST(BackendRun, AgentStoppedReportsDownOncePerSecondAndCallsFailWithNetwork) {
  // The socket path is never created, so every dial fails. Each failure emits one link-down and
  // waits 1000 ms, and the third wait cancels, which gives exactly three events and three waits.
  // duringWait runs five calls per wait, so there are 15 answers, all "network", including
  // SetFolders and SetPermissions.
  core::testing::TempDir dir;
  Page page;
  FakeClock clock;
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  Backend::Options o;
  o.pipe = dir.at("nobody.sock");
  o.serviceUid = Me();
  o.emit = page.emitter();
  o.sleep = clock.sleeper();
  Backend b(std::move(o));
  std::vector<std::string> during;
  clock.stopAfter = 3;
  clock.stop = cancel;
  clock.duringWait = [&] {
    for (const char* m : {"Status", "Login", "SetFolders", "SetPermissions", "NewPairing"}) {
      auto r = b.Invoke(m, Json::object());
      during.push_back(r.ok() ? "ok" : r.error().text());
    }
  };
  b.Run(stop);
  EXPECT_THAT(page.events(), ElementsAre(R"(qmh:link {"connected":false})", R"(qmh:link {"connected":false})",
                                         R"(qmh:link {"connected":false})"));
  EXPECT_THAT(clock.waitsMs, ElementsAre(1000, 1000, 1000));
  EXPECT_THAT(during, ::testing::Each("network"));
  EXPECT_EQ(during.size(), 15u);
}

// Same case on the real clock: consecutive link-down events must be 900 to 1500 ms apart, which
// brackets the one-second wait. The thread is joined before the assertion, so a failure never
// leaves it running.
TEST(BackendRun, AgentStoppedRealClock) {
  core::testing::TempDir dir;
  Page page;
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  Backend::Options o;
  o.pipe = dir.at("nobody.sock");
  o.serviceUid = Me();
  o.emit = page.emitter();
  Backend b(std::move(o));
  std::thread run([&, stop = stop] { b.Run(stop); });
  bool got = page.WaitFor(3);
  cancel();
  run.join();
  ASSERT_TRUE(got);
  auto t = page.times();
  for (std::size_t i = 1; i < 3; ++i) {
    auto gap = t[i] - t[i - 1];
    EXPECT_GE(gap, 900ms);
    EXPECT_LT(gap, 1500ms);
  }
}

// After a failed subscribe the loop waits before the next dial: long when another
// desktop user owns the computer, short otherwise. Nothing reaches the page.
TEST(BackendRun, FailedSubscribeRedialDelay) {
  // Each case makes every request fail in a given way. The first dial happens at fake time 0, the
  // failed subscribe makes the loop wait gapMs, and the second dial lands at gapMs; the second
  // wait cancels, so there are exactly two dials. The Backend is destroyed in its own scope before
  // the check, and the condition variable is used because onAccept runs on the agent's thread.
  struct Case {
    const char* name;
    Reply subscribe;
    int64_t gapMs;
  };
  const Case cases[] = {
      {"other_user", Reply{.code = "other_user", .hangUp = true}, 60000},
      {"other agent error", Reply{.code = "internal", .hangUp = true}, 2000},
      {"hung up without answer", Reply{.hangUp = true, .silent = true}, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> dials;
    FakeAgent agent([&](const std::string&, const std::string&) { return c.subscribe; });
    agent.onAccept = [&] {
      std::lock_guard lk(mu);
      dials.push_back(clock.nowMs);
      cv.notify_all();
    };
    Page page;
    auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
    Backend::Options o;
    o.pipe = agent.path();
    o.serviceUid = Me();
    o.emit = page.emitter();
    o.sleep = clock.sleeper();
    clock.stopAfter = 2;
    clock.stop = cancel;
    {
      Backend b(std::move(o));
      b.Run(stop);
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return dials.size() >= 2; }));
    EXPECT_EQ(dials[1] - dials[0], c.gapMs);
    EXPECT_THAT(page.events(), IsEmpty());
  }
}

// A connected session: up, state, then the agent's events as the page must see them.
TEST(BackendRun, ForwardsEvents) {
  // The first need_access event carries a path and must produce one read grant against the shared
  // folders taken from status; the one with an empty path must produce none, and neither reaches
  // the page. A trashed event whose root is not a string is still forwarded as sent, but it is not
  // recycled.
  const std::vector<std::string> events = {
      R"({"event":"phone_gone"})",
      R"({"event":"need_access","data":{"Path":"/srv/a/b.txt"}})",
      R"({"event":"need_access","data":{"path":""}})",
      R"({"event":"trashed","data":{"path":"/srv/a/.Quillmere-kosz/1/x","root":"/srv/a","origin":"x"}})",
      R"({"event":"trashed","data":{"path":"/srv/a/.Quillmere-kosz/1/y","root":5}})",
      R"({"event":"incoming","data":{"name":"Pixel"}})",
  };
  FakeAgent agent([&](const std::string& m, const std::string&) {
    if (m == "subscribe") return Reply{.then = events};
    if (m == "status") return Reply{.result = R"({"folders":[{"path":"/srv/a","read_only":true}]})"};
    return Reply{};
  });
  Page page;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hooks;
  // The hooks run on threads the Backend starts, so they report through a mutex and condition
  // variable, and their order is not fixed.
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    hooks.push_back(std::move(s));
    cv.notify_all();
  };
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  Backend::Options o;
  o.pipe = agent.path();
  o.serviceUid = Me();
  o.emit = page.emitter();
  o.grants.grantReadAccess = [&](const std::string& item, const std::vector<std::string>& shared) {
    note("grant " + item + " in " + ::testing::PrintToString(shared));
    return core::Error();
  };
  o.sweep.sweepTrash = [&] { note("sweep"); };
  o.sweep.recycle = [&](const Backend::TrashItem& it, const RawJSON&) {
    note("recycle " + it.path + " " + it.root + " " + it.origin);
  };
  auto b = std::make_unique<Backend>(std::move(o));
  std::thread run([&, stop = stop] { b->Run(stop); });
  ASSERT_TRUE(page.WaitFor(6));
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return hooks.size() >= 3; }));
  }
  cancel();
  run.join();
  b.reset();  // waits for the threads it started
  auto got = page.events();
  // Only the first six events are compared, so anything the session emits later does not matter;
  // phone_gone has no data and shows as null.
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 6),
              ElementsAre(R"(qmh:link {"connected":true})", "qmh:state null", "qmh:phone_gone null",
                          R"(qmh:trashed {"path":"/srv/a/.Quillmere-kosz/1/x","root":"/srv/a","origin":"x"})",
                          R"(qmh:trashed {"path":"/srv/a/.Quillmere-kosz/1/y","root":5})",
                          R"(qmh:incoming {"name":"Pixel"})"));
  EXPECT_THAT(hooks, ::testing::UnorderedElementsAre("sweep", R"(grant /srv/a/b.txt in { "/srv/a" })",
                                                     "recycle /srv/a/.Quillmere-kosz/1/x /srv/a x"));
}

TEST(BackendRun, ConnectionLostGoesDownAndRedials) {
  // The first subscribe is answered and then the connection is closed, so the page must see up,
  // state, down, then a second up and state from the redial. Status then succeeds over the new
  // connection, and its empty answer still counts as success.
  std::atomic<int> subscribes{0};
  FakeAgent agent([&](const std::string& m, const std::string&) {
    if (m == "subscribe" && subscribes++ == 0) return Reply{.hangUp = true};
    return Reply{};
  });
  Page page;
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  Backend::Options o;
  o.pipe = agent.path();
  o.serviceUid = Me();
  o.emit = page.emitter();
  Backend b(std::move(o));
  std::thread run([&, stop = stop] { b.Run(stop); });
  bool got = page.WaitFor(5);
  EXPECT_EQ(b.Invoke("Status", nullptr).ok(), true);
  cancel();
  run.join();
  ASSERT_TRUE(got);
  auto ev = page.events();
  EXPECT_THAT(std::vector<std::string>(ev.begin(), ev.begin() + 5),
              ElementsAre(R"(qmh:link {"connected":true})", "qmh:state null", R"(qmh:link {"connected":false})",
                          R"(qmh:link {"connected":true})", "qmh:state null"));
}

// --- Page calls over a connection made by the test ------------------------------------

class Connected : public ::testing::Test {
 protected:
  // Hooks set here replace any in `o`. setServiceAccess records "grant path rw|ro" or "revoke
  // path" and fails with the text in failGrant_ for listed paths; elevateGrant records the folder
  // list and fails when elevateFails_ is set. SetCli is used without Run, so no subscribe is sent
  // and the agent sees only page calls.
  void Connect(FakeAgent::Handler h, Backend::Options o = {}) {
    agent_ = std::make_unique<FakeAgent>(std::move(h));
    o.grants.setServiceAccess = [this](const std::string& p, bool grant, bool write) {
      note((grant ? "grant " : "revoke ") + p + (grant ? (write ? " rw" : " ro") : ""));
      auto it = failGrant_.find(p);
      return it == failGrant_.end() ? core::Error() : core::Error::New(it->second);
    };
    o.grants.elevateGrant = [this](const std::vector<Backend::FolderIn>& fs) {
      std::string s = "elevate";
      for (auto& f : fs) s += " " + f.path + (f.readOnly ? ":ro" : ":rw");
      note(s);
      return elevateFails_ ? core::Error::New("pomocnik zgłosił błąd") : core::Error();
    };
    b_ = std::make_unique<Backend>(std::move(o));
    auto c = ipc::Client::Dial(core::Context::Background(), agent_->path(), Me());
    ASSERT_TRUE(c.ok()) << c.error().text();
    b_->SetCli(std::shared_ptr<ipc::Client>(std::move(c).value()));
  }
  void note(std::string s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  // The Backend goes first, ending its calls and threads, before the fake agent shuts down its
  // connections.
  void TearDown() override {
    b_.reset();
    agent_.reset();
  }

  std::mutex mu_;
  std::vector<std::string> steps_;
  std::map<std::string, std::string> failGrant_;
  bool elevateFails_ = false;
  std::unique_ptr<FakeAgent> agent_;
  std::unique_ptr<Backend> b_;
};

TEST_F(Connected, PipeMethodsSendTheRecordAndAnswer) {
  struct Case {
    const char* method;
    Json arg;
    std::string sent;    // "agent_method params"
    std::string answer;  // the page's result, or the error code
  };
  // These cases show how arguments are filled in: "First" in the argument fills "first", absent
  // strings go out empty, List's missing folder and offset go out as "" and 0, and SetPermissions'
  // missing flags go out as false. An answer with no result reads "null", and an agent error reads
  // as its code.
  const std::vector<Case> cases = {
      {"Status", nullptr, "status ", R"({"phase":"ready"})"},
      {"Register", Json{{"First", "Anna"}, {"email", "a@b.pl"}},
       R"(register {"first":"Anna","last":"","email":"a@b.pl","password":"","password2":""})", "null"},
      {"Verify", Json{{"code", "123456"}, {"password", "p"}}, R"(verify {"code":"123456","password":"p"})", "null"},
      {"Resend", nullptr, "resend ", "null"},
      {"CancelRegistration", nullptr, "cancel_registration ", "null"},
      {"Login", Json{{"email", "bad@b.pl"}, {"password", "p"}}, R"(login {"email":"bad@b.pl","password":"p"})",
       "invalid_credentials"},
      {"ResetRequest", Json{{"email", "a@b.pl"}}, R"(reset_request {"email":"a@b.pl"})", "null"},
      {"ResetConfirm", Json{{"email", "e"}, {"code", "c"}, {"password", "p"}, {"password2", "p"}},
       R"(reset_confirm {"email":"e","code":"c","password":"p","password2":"p"})", "null"},
      {"SetupComputer", Json{{"name", "Biurko"}, {"password", "p"}},
       R"(setup_computer {"name":"Biurko","password":"p"})", "null"},
      {"Rename", Json{{"name", "Laptop"}}, R"(rename {"name":"Laptop"})", "null"},
      {"CancelPairing", nullptr, "cancel_pairing ", "null"},
      {"RemovePhone", Json{{"id", "p1"}, {"blocked", true}}, R"(remove_phone {"id":"p1","blocked":true})", "null"},
      {"SetLanguage", Json{{"lang", "en"}}, R"(set_language {"lang":"en"})", "null"},
      {"Search", Json{{"q", "umowa"}, {"limit", 5}}, R"(search {"q":"umowa","limit":5})", R"({"hits":[]})"},
      {"List", Json{{"cat", "photos"}, {"limit", 50}}, R"(list {"cat":"photos","folder":"","offset":0,"limit":50})",
       R"({"items":[]})"},
      {"Counts", nullptr, "counts ", R"({"photos":3})"},
      {"SetPermissions", Json{{"rename", true}}, R"(set_permissions {"delete":false,"rename":true,"upload":false})",
       "null"},
  };
  Connect([](const std::string& m, const std::string&) {
    if (m == "status") return Reply{.result = R"({"phase":"ready"})"};
    if (m == "login") return Reply{.code = "invalid_credentials"};
    if (m == "search") return Reply{.result = R"({"hits":[]})"};
    if (m == "list") return Reply{.result = R"({"items":[]})"};
    if (m == "counts") return Reply{.result = R"({"photos":3})"};
    return Reply{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(b_->Has(c.method));
    auto r = b_->Invoke(c.method, c.arg);
    // Success and failure fold into one string so a single table column covers both.
    EXPECT_EQ(r.ok() ? r->dump() : r.error().text(), c.answer);
    auto reqs = agent_->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back(), c.sent);
  }
}

TEST_F(Connected, ArgumentsOfTheWrongShapeSendNothing) {
  Connect([](const std::string&, const std::string&) { return Reply{}; });
  // Wrong shapes include a string where an object belongs, a number for a string, a string for a
  // bool, 2.5 for an integer limit, a non-array or badly typed folder list, an integer for a flag,
  // and an unknown method. Each is refused with bad_request before anything is sent.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"Login", Json("text")},
      {"Login", Json{{"email", 5}}},
      {"RemovePhone", Json{{"blocked", "yes"}}},
      {"List", Json{{"limit", 2.5}}},
      {"SetFolders", Json{{"folders", "x"}}},
      {"SetFolders", Json{{"folders", Json::array({Json{{"path", 1}}})}}},
      {"SetPermissions", Json{{"upload", 1}}},
      {"NoSuchMethod", nullptr},
  };
  for (const auto& [m, arg] : cases) {
    SCOPED_TRACE(std::string(m) + " " + arg.dump());
    auto r = b_->Invoke(m, arg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kCodeBadArgs);
  }
  EXPECT_THAT(agent_->requests(), IsEmpty());
}

TEST_F(Connected, CallLimitEndsWithNetwork) {
  LogCapture logs;
  Backend::Options o;
  // The agent never answers, so the 200 ms limit ends the call; the failure reads as network and
  // the log names the agent method.
  o.callLimit = 200ms;
  Connect([](const std::string&, const std::string&) { return Reply{.silent = true}; }, std::move(o));
  auto r = b_->Invoke("Status", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "network");
  EXPECT_TRUE(logs.Has("backend status: context deadline exceeded"));
}

TEST_F(Connected, DroppedConnectionFailsWithNetwork) {
  // rename closes the connection unanswered. With no Run loop to redial, the following Status
  // fails with network as well.
  Connect([](const std::string& m, const std::string&) {
    return m == "rename" ? Reply{.hangUp = true, .silent = true} : Reply{};
  });
  for (const char* m : {"Rename", "Status"}) {
    auto r = b_->Invoke(m, nullptr);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error().text(), "network");
  }
}

// Photos is writable, Docs is read-only, and upload is already allowed.
constexpr const char* kStatus = R"({"folders":[{"path":"/home/u/Photos","read_only":false},)"
                                R"({"path":"/home/u/Docs","read_only":true}],)"
                                R"("allow_delete":false,"allow_rename":false,"allow_upload":true})";

TEST_F(Connected, SetFolders) {
  struct Case {
    const char* name;
    Json folders;
    std::map<std::string, std::string> failGrant;
    std::vector<Reply> setFolders;  // answers in turn
    bool elevateFails = false;
    bool statusFails = false;
    std::vector<std::string> steps;
    int setFoldersCalls;
    std::string answer;
  };
  const Json photosDocs = Json::array({Json{{"path", "/home/u/Photos"}, {"read_only", false}},
                                       Json{{"path", "/home/u/Docs"}, {"read_only", true}}});
  // In the elevation case, the grant for /srv/new fails with EPERM and the first set_folders
  // answers folder_access. The helper is then run, set_folders is sent again and answers [3], and
  // only then are Photos and Docs revoked. Whether a refused grant goes to the helper depends on
  // its text: EPERM is elevated, the other text is not. When status fails, each listed folder
  // counts as new, is granted read-only and nothing is revoked.
  const std::vector<Case> cases = {
      {"unchanged list changes nothing", photosDocs, {}, {Reply{.result = "[1]"}}, false, false, {}, 1, "[1]"},
      {"paths differing in letter case are different folders",
       Json::array({Json{{"path", "/home/u/photos"}}, Json{{"path", "/home/u/Docs"}, {"read_only", true}}}),
       {},
       {Reply{.result = "[2]"}},
       false,
       false,
       {"grant /home/u/photos rw", "revoke /home/u/Photos"},
       1,
       "[2]"},
      {"refused grant is elevated, then set again",
       Json::array({Json{{"path", "/srv/new"}}}),
       {{"/srv/new", "EPERM"}},
       {Reply{.code = "folder_access"}, Reply{.result = "[3]"}},
       false,
       false,
       {"grant /srv/new rw", "elevate /srv/new:rw", "revoke /home/u/Photos", "revoke /home/u/Docs"},
       2,
       "[3]"},
      {"helper fails: first folder_access, nothing revoked",
       Json::array({Json{{"path", "/srv/new"}}}),
       {{"/srv/new", "EPERM"}},
       {Reply{.code = "folder_access"}},
       true,
       false,
       {"grant /srv/new rw", "elevate /srv/new:rw"},
       1,
       "folder_access"},
      {"service not installed: nothing to elevate",
       Json::array({Json{{"path", "/srv/new"}}}),
       {{"/srv/new", "usługa nie jest zainstalowana"}},
       {Reply{.code = "folder_access"}},
       false,
       false,
       {"grant /srv/new rw"},
       1,
       "folder_access"},
      {"other failure: nothing revoked",
       Json::array(),
       {},
       {Reply{.code = "bad_folder"}},
       false,
       false,
       {},
       1,
       "bad_folder"},
      {"status failing: everything new, read only",
       Json::array({Json{{"path", "/home/u/Photos"}}}),
       {},
       {Reply{.result = "[4]"}},
       false,
       true,
       {"grant /home/u/Photos ro"},
       1,
       "[4]"},
  };
  // The script is read on the agent's thread while cases refill it here, so both sides lock mu.
  std::mutex mu;
  std::deque<Reply> script;
  bool statusFails = false;
  Connect([&](const std::string& m, const std::string&) {
    std::lock_guard lk(mu);
    if (m == "status") return statusFails ? Reply{.code = "internal"} : Reply{.result = kStatus};
    if (m == "set_folders" && !script.empty()) {
      Reply r = script.front();
      script.pop_front();
      return r;
    }
    return Reply{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      script.assign(c.setFolders.begin(), c.setFolders.end());
      statusFails = c.statusFails;
    }
    steps_.clear();
    failGrant_ = c.failGrant;
    elevateFails_ = c.elevateFails;
    // Requests build up across cases, so only the growth in set_folders requests is checked.
    std::size_t before = agent_->requests("set_folders").size();
    auto r = b_->Invoke("SetFolders", Json{{"folders", c.folders}});
    EXPECT_EQ(r.ok() ? r->dump() : r.error().text(), c.answer);
    EXPECT_THAT(steps_, ElementsAreArray(c.steps));
    auto sets = agent_->requests("set_folders");
    ASSERT_EQ(sets.size() - before, static_cast<std::size_t>(c.setFoldersCalls));
    // The page's list goes out as it came, every time.
    Json sent = Json::array();
    // Each folder goes out with read_only set, defaulting to false, as the test table expects.
    for (auto& f : c.folders) sent.push_back(Json{{"path", f["path"]}, {"read_only", f.value("read_only", false)}});
    const std::string want = "set_folders " + Json{{"folders", sent}}.dump();
    EXPECT_EQ(sets.back(), want);
  }
}

TEST_F(Connected, SetPermissions) {
  struct Case {
    const char* name;
    bool del, rename, upload;
    std::map<std::string, std::string> failGrant;
    std::vector<std::string> steps;
  };
  // kStatus starts with upload on. Turning rename on, or turning delete on with the rest off,
  // keeps write access, so nothing is regranted. With every flag off, each folder is regranted
  // read-only; the EPERM on Docs is not elevated, and the call still answers null.
  const std::vector<Case> cases = {
      {"rename on while upload already on: no change", false, true, true, {}, {}},
      {"write stays on with another flag", true, false, false, {}, {}},
      {"write off lowers every folder, no elevation",
       false, false, false, {{"/home/u/Docs", "EPERM"}},
       {"grant /home/u/Photos ro", "grant /home/u/Docs ro"}},
  };
  Connect([](const std::string& m, const std::string&) {
    return m == "status" ? Reply{.result = kStatus} : Reply{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps_.clear();
    failGrant_ = c.failGrant;
    auto r = b_->Invoke("SetPermissions", Json{{"delete", c.del}, {"rename", c.rename}, {"upload", c.upload}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->is_null());
    EXPECT_THAT(steps_, ElementsAreArray(c.steps));
    const std::string want =
        "set_permissions " + Json{{"delete", c.del}, {"rename", c.rename}, {"upload", c.upload}}.dump();
    EXPECT_EQ(agent_->requests().back(), want);
  }
}

TEST_F(Connected, SetPermissionsWriteOnElevatesRefusedFolders) {
  LogCapture logs;
  // Status lists no permission flags, so turning delete on raises both folders to read-write
  // before set_permissions is sent. /b is refused and sent to the helper, which also fails; both
  // failures are only logged, and the answer is the agent's not_ready.
  Connect([](const std::string& m, const std::string&) {
    if (m == "status") return Reply{.result = R"({"folders":[{"path":"/a"},{"path":"/b"}]})"};
    return m == "set_permissions" ? Reply{.code = "not_ready"} : Reply{};
  });
  failGrant_ = {{"/b", "EPERM"}};
  elevateFails_ = true;
  auto r = b_->Invoke("SetPermissions", Json{{"delete", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "not_ready");
  EXPECT_THAT(steps_, ElementsAre("grant /a rw", "grant /b rw", "elevate /b:rw"));
  EXPECT_TRUE(logs.Has("uprawnienia /b: EPERM"));
  EXPECT_TRUE(logs.Has("zgoda administratora: pomocnik zgłosił błąd"));
}

TEST_F(Connected, NewPairing) {
  std::string answer;
  Connect([&](const std::string& m, const std::string&) {
    return m == "new_pairing" ? Reply{.result = answer} : Reply{};
  });
  // With a non-empty qr, the answer keeps qr and expires_at and adds a PNG data-URL image, so the
  // agent's "code" member does not reach the page.
  answer = R"({"qr":"QMH1:abc","expires_at":"2026-01-01T00:00:00Z","code":"secret"})";
  auto r = b_->Invoke("NewPairing", nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u) << r->dump();
  EXPECT_EQ((*r)["qr"], "QMH1:abc");
  EXPECT_EQ((*r)["expires_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ((*r)["image"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);

  // An empty qr, a missing qr or a non-object answer is passed through as the agent sent it.
  for (std::string unchanged : {R"({"qr":"","expires_at":1})", R"({"expires_at":1})", "[1]"}) {
    answer = unchanged;
    auto p = b_->Invoke("NewPairing", nullptr);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->dump(), unchanged);
  }
}

TEST(BackendLocal, PickFolder) {
  struct Case {
    const char* name;
    Backend::FolderPicker pick;
    std::string answer;
  };
  // No picker, a cancelled dialog and a failed dialog all answer null. name is the last path part
  // once trailing slashes are ignored, while path stays as chosen; a backslash belongs to the
  // name, and the root's name is "/".
  const std::vector<Case> cases = {
      {"no picker", nullptr, "null"},
      {"cancelled", [] { return core::Result<std::string>(std::string()); }, "null"},
      {"failed", [] { return core::Result<std::string>(core::Error::New("x")); }, "null"},
      {"chosen", [] { return core::Result<std::string>(std::string("/home/u/Photos")); },
       R"({"path":"/home/u/Photos","name":"Photos"})"},
      {"trailing slash", [] { return core::Result<std::string>(std::string("/home/u/Photos//")); },
       R"({"path":"/home/u/Photos//","name":"Photos"})"},
      {"backslash is a name character", [] { return core::Result<std::string>(std::string("/d/a\\b")); },
       R"({"path":"/d/a\\b","name":"a\\b"})"},
      {"root", [] { return core::Result<std::string>(std::string("/")); }, R"({"path":"/","name":"/"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend::Options o;
    o.pick = c.pick;
    Backend b(std::move(o));
    auto r = b.Invoke("PickFolder", nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), c.answer);
  }
}

// Default Options must give kVersion, the full set of 22 bound method names, and an array from
// SuggestedFolders without any agent connection.
TEST(BackendLocal, AppInfoAndMethodNames) {
  Backend b(Backend::Options{});
  auto r = b.Invoke("AppInfo", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["version"], "0.2.17");
  EXPECT_EQ((*r)["website"].get<std::string>().rfind("https://", 0), 0u);
  for (const char* k : {"developer", "email"}) EXPECT_FALSE((*r)[k].get<std::string>().empty()) << k;
  EXPECT_THAT(b.Methods(),
              ::testing::UnorderedElementsAre("Status", "Register", "Verify", "Resend", "CancelRegistration", "Login",
                                              "ResetRequest", "ResetConfirm", "SetupComputer", "Rename", "SetFolders",
                                              "NewPairing", "CancelPairing", "RemovePhone", "SetLanguage", "Search",
                                              "List", "Counts", "SuggestedFolders", "PickFolder", "SetPermissions",
                                              "AppInfo"));
  auto s = b.Invoke("SuggestedFolders", nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->is_array());
}

}  // namespace
}  // namespace qmh::ui
