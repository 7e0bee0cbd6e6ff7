/*
 * Exercises StayAwake's use counting and logging with a scripted fake backend, then checks
 * LogindPower end to end against a private dbus-daemon and a fake logind. FakeBackend appends each
 * call to a trace string that the tests compare step by step, and the fixture captures log lines
 * so expected messages can be matched. The end-to-end test points the system bus address at the
 * private daemon; there, FakeLogind answers Inhibit with a pipe's write end and keeps the read
 * end. An inhibition counts as ended when that read end reports hang-up.
 */
#include "platform/power.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/test_util.h"
#include "platform/unix_socket.h"

namespace qmh::platform {
namespace {

using core::Error;

// Records every call into a shared trace; the first failures of Open and Hold are set.
class FakeBackend final : public PowerBackend {
 public:
  // The failure counts are consumed one per call, so openFailures 1 fails the first Open and lets
  // every later one succeed.
  FakeBackend(std::string* trace, int openFailures, int holdFailures)
      : trace_(trace), openFailures_(openFailures), holdFailures_(holdFailures) {}
  Error Open() override {
    *trace_ += " open";
    // Post-decrement compares the old value: with 2, calls see 2 and 1 and fail, then 0 and
    // succeed.
    if (openFailures_-- > 0) return Error::New("brak magistrali");
    return {};
  }
  Error Hold() override {
    *trace_ += " hold";
    if (holdFailures_-- > 0) return Error::New("odmowa");
    return {};
  }
  void Release() override { *trace_ += " release"; }

 private:
  std::string* trace_;
  int openFailures_;
  int holdFailures_;
};

class StayAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is guarded by mu_ because log lines may come from any thread that calls Acquire or
    // a release function.
    core::SetLogSinks({[this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    }});
  }
  // Restores stderr logging so later tests do not write into a fixture that no longer exists.
  void TearDown() override { core::SetLogSinks({core::StderrSink()}); }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  void clearLogs() {
    std::lock_guard lock(mu_);
    logs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// A script of steps: "A" acquires (the n-th acquire gives release function n), "Rn"
// calls release function n. The trace shows each step with the backend calls it made.
TEST_F(StayAwakeTest, CountsUsers) {
  struct Case {
    const char* name;
    int openFailures;
    int holdFailures;
    std::vector<std::string> steps;
    std::string trace;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"two users, one hold, released by the last", 0, 0, {"A", "A", "R0", "R1"},
       "A: open hold|A:|R0:|R1: release", {}},
      {"last user first", 0, 0, {"A", "A", "R1", "R0"}, "A: open hold|A:|R1:|R0: release", {}},
      {"a double release counts once", 0, 0, {"A", "A", "R0", "R0", "R1", "R1"},
       "A: open hold|A:|R0:|R0:|R1: release|R1:", {}},
      {"holds again after a full release, opens once", 0, 0, {"A", "R0", "A", "R1"},
       "A: open hold|R0: release|A: hold|R1: release", {}},
      {"open failing: no hold, retried next time", 1, 0, {"A", "R0", "A", "R1"},
       "A: open|R0:|A: open hold|R1: release", {"czuwanie: brak magistrali", "czuwanie: znowu działa"}},
      {"open failing: its release does not touch the count", 1, 0, {"A", "A", "R0", "A", "R1", "R2"},
       "A: open|A: open hold|R0:|A:|R1:|R2: release", {"czuwanie: brak magistrali", "czuwanie: znowu działa"}},
      {"hold failing: logged, still counted", 0, 1, {"A", "A", "R0", "R1", "A", "R2"},
       "A: open hold|A:|R0:|R1: release|A: hold|R2: release", {"czuwanie: odmowa", "czuwanie: znowu działa"}},
  };
  // Each case gets a fresh StayAwake and cleared logs, so counts and LogOnce state never leak
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLogs();
    std::string trace;
    {
      // The inner scope destroys StayAwake before the logs are read, so everything it logged is
      // already captured.
      StayAwake awake(std::make_unique<FakeBackend>(&trace, c.openFailures, c.holdFailures));
      std::vector<std::function<void()>> releases;
      std::string got;
      for (const std::string& step : c.steps) {
        // The trace is cleared per step so that each step records only the backend calls it
        // caused.
        trace.clear();
        if (step == "A") {
          releases.push_back(awake.Acquire());
        } else {
          // "R1" gives index 1; at() throws if a script names a release that was never handed out.
          releases.at(std::stoul(step.substr(1)))();
        }
        // Builds strings such as "A: open hold|A:|R0:", with each step's trace after its colon.
        got += (got.empty() ? "" : "|") + step + ":" + trace;
      }
      EXPECT_EQ(got, c.trace);
    }
    std::vector<std::string> logged;
    // Keeps only the text from "czuwanie" onward, dropping whatever the sink line carries before
    // the message.
    for (const std::string& line : logs()) logged.push_back(line.substr(line.find("czuwanie")));
    for (std::string& line : logged) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
    }
    // In the "open failing" cases the failed Acquire returns a no-op, so its release step shows no
    // backend call and never lowers the count.
    EXPECT_EQ(logged, c.logged);
  }
}

// Each phone session asks to stay awake; a logind that keeps refusing is logged when it
// starts refusing and when it answers again, not at every session.
TEST_F(StayAwakeTest, TroubleIsLoggedWhenItChanges) {
  struct Case {
    const char* name;
    int openFailures, holdFailures;
    int sessions;
    std::vector<std::string> logged;
  };
  // In the last case sessions 1–2 fail to open and sessions 3–4 open but are refused; the refusal
  // is not logged on its own while trouble is already reported. Session 5 logs the recovery, and
  // session 6 logs nothing.
  const Case cases[] = {
      {"bus out of reach", 5, 0, 4, {"czuwanie: brak magistrali"}},
      {"logind refusing", 0, 5, 4, {"czuwanie: odmowa"}},
      {"refusing, then working", 0, 2, 4, {"czuwanie: odmowa", "czuwanie: znowu działa"}},
      {"no bus, then refusing, then working", 2, 2, 6, {"czuwanie: brak magistrali", "czuwanie: znowu działa"}},
  };
  for (const auto& tc : cases) {
    clearLogs();
    std::string trace;
    StayAwake awake(std::make_unique<FakeBackend>(&trace, tc.openFailures, tc.holdFailures));
    // Acquiring and releasing at once takes the count from 0 to 1 and back, so every session calls
    // Hold again.
    for (int i = 0; i < tc.sessions; ++i) awake.Acquire()();
    std::vector<std::string> logged;
    for (std::string line : logs()) {
      line = line.substr(line.find("czuwanie"));
      while (!line.empty() && line.back() == '\n') line.pop_back();
      logged.push_back(line);
    }
    EXPECT_EQ(logged, tc.logged) << tc.name;
  }
}

// A release function may outlive the counter it came from, in copies, on other threads.
TEST_F(StayAwakeTest, ReleasesAfterCounterIsGoneAndFromThreads) {
  std::string trace;
  std::vector<std::function<void()>> releases;
  {
    StayAwake awake(std::make_unique<FakeBackend>(&trace, 0, 0));
    // Eight acquires on one counter give one open and one hold; the counter is then destroyed
    // while the eight releases remain.
    for (int i = 0; i < 8; ++i) releases.push_back(awake.Acquire());
  }
  // Copying the functions copies their shared done flags, so a copy and its original still count
  // as one use.
  const std::vector<std::function<void()>> copies = releases;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    // Sixteen calls race across eight threads; only the eighth distinct use to finish takes the
    // count to zero and calls Release once.
    threads.emplace_back([&, i] {
      releases[i]();
      copies[i]();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(trace, " open hold release");
}

// This machine may have no system bus at all; either way nothing breaks.
TEST_F(StayAwakeTest, LogindOnThisMachine) {
  auto power = LogindPower();
  // Without a reachable system bus the backend fails to open, and a StayAwake over a second
  // backend must log that same error exactly once.
  if (Error err = power->Open()) {
    EXPECT_FALSE(err.text().empty());
    StayAwake awake(LogindPower());
    auto release = awake.Acquire();
    release();
    // The failed Acquire logs once, and its no-op release adds no line.
    ASSERT_EQ(logs().size(), 1U);
    EXPECT_NE(logs()[0].find("czuwanie: " + err.text()), std::string::npos) << logs()[0];
  } else {
    // Open succeeded without Hold, so this checks that Release does nothing when no inhibition is
    // held.
    power->Release();  // not holding: harmless
  }
}

// A private bus daemon standing in for the system bus; stopped with the test.
class BusDaemon {
 public:
  // Starts dbus-daemon listening at `dir`/bus; an empty address when it could not.
  explicit BusDaemon(const std::string& dir) {
    // The pipe carries the address that dbus-daemon prints, read back by the parent.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const std::string listen = "--address=unix:path=" + dir + "/bus";
    // In the child, fd 3 becomes the pipe's write end, which is where --print-address=3 writes.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 3);  // dup2 drops close-on-exec
      const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                            listen.c_str(), "--print-address=3", nullptr};
      ::execv("/usr/bin/dbus-daemon", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(p[1]);
    Fd out(p[0]);
    // out is already wrapped, so the read end closes even when fork failed; address_ then stays
    // empty.
    if (pid_ < 0) return;
    std::string line;
    pollfd pfd{out.get(), POLLIN, 0};
    // Reads until a newline arrives, the pipe closes or 10 s pass without data; any of these ends
    // the wait.
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) == 1) {
      char buf[256];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Only a complete first line counts as an address; partial output leaves address_ empty.
    if (const auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
  }
  ~BusDaemon() {
    // Only a started child is signalled and reaped, so no zombie outlives the test.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  BusDaemon(const BusDaemon&) = delete;
  BusDaemon& operator=(const BusDaemon&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Answers Inhibit like logind: with the write end of a pipe, keeping the read end,
// which reaches end-of-file once every copy of the caller's descriptor is closed.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    // ready_ stays false on any setup failure, and the test then stops at its ASSERT.
    if (sd_bus_new(&bus_) < 0) return;
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    // The connection is a client of the private daemon; it exports logind's object path and
    // interface and takes logind's well-known name so that the backend's call reaches it.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
      return;
    }
    // The eventfd exists before the thread starts, because Serve polls it from its first pass.
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Serve(); });
    ready_ = true;
  }
  ~FakeLogind() {
    if (thread_.joinable()) {
      // Writing to the eventfd wakes Serve's poll so that join returns; the bus is closed only
      // after the thread is gone.
      const std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return ready_; }
  // The arguments of each Inhibit call and the read ends of their pipes.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int heldEnd(std::size_t i) {
    std::lock_guard lock(mu_);
    return held_.at(i).get();
  }

 private:
  // The handler runs on the Serve thread, so calls_ and held_ are guarded against the test thread
  // reading them.
  static int OnInhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<FakeLogind*>(self);
    const char* a[4] = {};
    if (int r = sd_bus_message_read(m, "ssss", &a[0], &a[1], &a[2], &a[3]); r < 0) return r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    // The local write end closes on return, so only copies outside this handler keep the pipe
    // open.
    Fd writeEnd(p[1]);
    {
      std::lock_guard lock(f->mu_);
      f->calls_.push_back({a[0], a[1], a[2], a[3]});
      // The read end stays open here for the whole test, which lets Released watch for hang-up at
      // any later point.
      f->held_.emplace_back(p[0]);
    }
    return sd_bus_reply_method_return(m, "h", writeEnd.get());
  }

  // Handles every pending message first, then sleeps in poll until the bus or the stop eventfd
  // becomes readable.
  void Serve() {
    for (;;) {
      int r;
      // sd_bus_process returns 0 once nothing is left to do; a negative value ends the thread.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Any event on the stop descriptor ends serving, even when bus events came in together with
      // it.
      if (fds[1].revents != 0) return;
    }
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  Fd stop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<Fd> held_;
};

// True when the pipe's read end reports end-of-file within `ms`.
bool Released(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  // POLLHUP on a pipe's read end means every write end is closed; with ms 0 this is an immediate
  // check.
  return ::poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLHUP) != 0;
}

TEST(LogindPower, InhibitsSleepUntilReleased) {
  // Skips rather than fails on machines without the daemon binary.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  testing::TempDir dir;
  BusDaemon daemon(dir.path());
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  FakeLogind logind(daemon.address());
  ASSERT_TRUE(logind.ready());
  testing::EnvGuard env;
  // sd-bus reads DBUS_SYSTEM_BUS_ADDRESS when opening the system bus, so the backend connects to
  // the private daemon; the guard undoes the change.
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());

  auto power = LogindPower();
  Error err = power->Open();
  ASSERT_FALSE(err) << err.text();
  err = power->Hold();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(logind.calls().size(), 1U);
  const std::vector<std::string> want = {"sleep", "Quillmere Home",
                                         "Quillmere Home: telefon jest połączony", "block"};
  EXPECT_EQ(logind.calls()[0], want);
  EXPECT_FALSE(Released(logind.heldEnd(0), 0)) << "the inhibition ended while held";
  // A second Hold must return without error and without calling Inhibit again, since an inhibition
  // is already held.
  EXPECT_FALSE(power->Hold()) << "holding twice";
  EXPECT_EQ(logind.calls().size(), 1U) << "a second hold asked logind again";

  power->Release();
  // Release closes the backend's duplicate, the last write end outside FakeLogind, so hang-up
  // should follow.
  EXPECT_TRUE(Released(logind.heldEnd(0), 5000)) << "the inhibition outlived Release";

  // Held again, then ended by destroying the backend.
  ASSERT_FALSE(power->Hold());
  ASSERT_EQ(logind.calls().size(), 2U);
  EXPECT_FALSE(Released(logind.heldEnd(1), 0));
  // Destroying the backend must end a held inhibition without an explicit Release.
  power.reset();
  EXPECT_TRUE(Released(logind.heldEnd(1), 5000)) << "the inhibition outlived the backend";
}

}  // namespace
}  // namespace qmh::platform
