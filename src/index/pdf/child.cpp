#include "index/pdf/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "core/context.h"
#include "index/pdf/limit_writer.h"
#include "platform/unix_socket.h"

namespace qmh::index::pdf {

const core::Error kChildTimeLimit = core::Error::New("pdf child: time limit reached");
const core::Error kChildStart = core::Error::New("pdf child: could not start");

namespace {

using core::Clock;

// In the child, 0-2 are the standard descriptors and 3 carries a failed exec's errno.
// Everything handed over sits above them, so setting those up overwrites nothing.
constexpr int kExecErrFd = 3;
constexpr int kFirstFreeFd = 4;
constexpr int kLowestNice = 19;

core::Error liftFd(platform::Fd& fd) {
  if (fd.get() >= kFirstFreeFd) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (moved < 0) return core::ErrnoError("fcntl", errno);
  fd.reset(moved);
  return {};
}

struct Pipe {
  platform::Fd read, write;
};

core::Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return core::ErrnoError("pipe2", errno);
  Pipe out{platform::Fd(p[0]), platform::Fd(p[1])};
  if (auto err = liftFd(out.read)) return err;
  if (auto err = liftFd(out.write)) return err;
  return out;
}

// Everything the child needs, made before fork: between fork and exec the child of a
// threaded parent may only make async-signal-safe calls (no allocation, no locks).
struct Plan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  int out = -1;      // write end of the output pipe
  int in = -1;       // the child's standard input
  int devNull = -1;
  int execErr = -1;  // write end of the exec-error pipe
  bool limitMemory = false;
  rlimit memory{};
  int nice = 0;
  pid_t parent = 0;
  int maxFd = 0;  // for closing descriptors one by one where close_range is missing
  sigset_t noSignals{};
};

[[noreturn]] void failChild(int execErrFd, int err) {
  const ssize_t n = ::write(execErrFd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

[[noreturn]] void childMain(const Plan& p) noexcept {
  if (::setpgid(0, 0) != 0) failChild(p.execErr, errno);
  // Die with the parent rather than run on unwatched.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p.execErr, errno);
  if (::getppid() != p.parent) ::_exit(127);

  // Ignored signals stay ignored across exec, and the agent ignores SIGPIPE and blocks
  // its stop signals: give the child the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &p.noSignals, nullptr);

  if (p.limitMemory && ::setrlimit(RLIMIT_AS, &p.memory) != 0) failChild(p.execErr, errno);
  if (::setpriority(PRIO_PROCESS, 0, p.nice) != 0) failChild(p.execErr, errno);

  if (::dup2(p.in, STDIN_FILENO) < 0 || ::dup2(p.out, STDOUT_FILENO) < 0 ||
      ::dup2(p.devNull, STDERR_FILENO) < 0 || ::dup2(p.execErr, kExecErrFd) < 0 ||
      ::fcntl(kExecErrFd, F_SETFD, FD_CLOEXEC) != 0) {
    failChild(p.execErr, errno);
  }
  if (::close_range(kFirstFreeFd, ~0U, 0) != 0) {
    for (int fd = kFirstFreeFd; fd <= p.maxFd; ++fd) ::close(fd);
  }
  ::execv(p.exe, p.argv);
  failChild(kExecErrFd, errno);
}

// Kills what is left of the child's process group and reaps the child, on every way out.
// The group goes first: while the child is unreaped its id cannot be reused, so the
// signal cannot reach a stranger.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { (void)Finish(); }

  // The wait status; nothing when the child could not be reaped here (for example when
  // SIGCHLD is ignored and the kernel reaped it): its end is then unknown.
  std::optional<int> Finish() {
    if (pid_ > 0) {
      if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
      int status = 0;
      pid_t got;
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got == pid_) status_ = status;
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// True once the child has ended, without reaping it.
bool endedNoReap(pid_t pid) {
  siginfo_t si{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
}

int pollMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Longest wait before the stop signal is looked at again.
constexpr int kStopCheckMillis = 50;

core::Result<std::string> runChild(const std::string& exe, const std::vector<std::string>& argv,
                                   const ChildLimits& limits, const core::Context& stop, int input) {
  const auto deadline = Clock::now() + limits.time;
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{exe} : argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  auto out = makePipe();
  if (!out.ok()) return core::Error::Wrap("pdf child", out.error());
  auto execErr = makePipe();
  if (!execErr.ok()) return core::Error::Wrap("pdf child", execErr.error());
  platform::Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return core::ErrnoError("open /dev/null", errno);
  if (auto err = liftFd(devNull)) return err;
  // Above the standard descriptors like the rest, so the child's dup2 calls overwrite nothing.
  platform::Fd in;
  if (input >= 0) {
    in.reset(::fcntl(input, F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!in) return core::ErrnoError("fcntl", errno);
  }

  Plan plan;
  plan.exe = exe.c_str();
  plan.argv = argp.data();
  plan.out = out->write.get();
  plan.devNull = devNull.get();
  plan.in = in ? in.get() : devNull.get();
  plan.execErr = execErr->write.get();
  plan.limitMemory = limits.memory != 0;
  plan.memory.rlim_cur = plan.memory.rlim_max = static_cast<rlim_t>(limits.memory);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  plan.nice = std::min((errno == 0 ? nice : 0) + 10, kLowestNice);
  plan.parent = ::getpid();
  rlimit files{};
  plan.maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                   : 65536;
  sigemptyset(&plan.noSignals);

  const pid_t pid = ::fork();
  if (pid < 0) return core::Error::Wrap(core::ErrnoError("fork", errno).text(), kChildStart);
  if (pid == 0) childMain(plan);

  Reaper reaper(pid);
  ::setpgid(pid, pid);  // here too: the group must exist before it may be signalled
  out->write.reset();
  execErr->write.reset();
  devNull.reset();
  in.reset();

  // The exec-error pipe closes on a successful exec and carries errno otherwise.
  pollfd execDone{execErr->read.get(), POLLIN, 0};
  int polled;
  while ((polled = ::poll(&execDone, 1, pollMillis(deadline))) < 0 && errno == EINTR) {
  }
  if (stop.done()) return stop.err();
  if (polled == 0) return kChildTimeLimit;
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execErr->read.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return core::Error::Wrap(fmt::format("{} ({})", exe, std::strerror(childErr)), kChildStart);
  }

  // A pidfd tells when the child ends without reaping it; old kernels get a short poll.
  platform::Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  LimitWriter text(limits.output);
  bool outOpen = true;
  bool ended = false;
  char buf[64 * 1024];
  // Waits for both the end of the output and the end of the child, as long as the
  // deadline allows: a grandchild may hold the output open after the child is gone.
  while (outOpen || !ended) {
    int wait = pollMillis(deadline);
    if (wait == 0) return kChildTimeLimit;
    // The index closing must not wait for a slow PDF: the Reaper kills the group.
    if (stop.done()) return stop.err();
    wait = std::min(wait, kStopCheckMillis);
    pollfd fds[2];
    nfds_t count = 0;
    int outAt = -1, pidAt = -1;
    if (outOpen) {
      outAt = static_cast<int>(count);
      fds[count++] = {out->read.get(), POLLIN, 0};
    }
    if (!ended && pidFd) {
      pidAt = static_cast<int>(count);
      fds[count++] = {pidFd.get(), POLLIN, 0};
    }
    if (!ended && !pidFd) wait = std::min(wait, 10);
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return core::ErrnoError("poll", errno);
    }
    if (outAt >= 0 && fds[outAt].revents != 0) {
      const ssize_t got = ::read(out->read.get(), buf, sizeof buf);
      if (got > 0) {
        text.Write(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0) {
        outOpen = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        return core::ErrnoError("read", errno);
      }
    }
    if (!ended) ended = pidAt >= 0 ? fds[pidAt].revents != 0 : endedNoReap(pid);
  }

  const std::optional<int> waited = reaper.Finish();
  if (!waited) return core::Error::New("pdf child: its end is unknown");
  const int status = *waited;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text.Take();
  if (WIFSIGNALED(status)) {
    return core::Error::WithDetail(fmt::format("pdf child: ended by signal {}", WTERMSIG(status)),
                                   ChildEnd{-1, WTERMSIG(status)});
  }
  return core::Error::WithDetail(fmt::format("pdf child: exit code {}", WEXITSTATUS(status)),
                                 ChildEnd{WEXITSTATUS(status), 0});
}

}  // namespace

core::Result<std::string> RunChild(const std::string& exe, const std::vector<std::string>& argv,
                                   const ChildLimits& limits, const core::Context& stop, int input) {
  try {
    return runChild(exe, argv, limits, stop, input);
  } catch (const std::exception& e) {
    return core::Error::New(fmt::format("pdf child: {}", e.what()));
  }
}

std::string PdfViaProcess(const std::string& exe, int fd, const ChildLimits& limits, const core::Context& stop) {
  if (fd < 0) return {};
  try {
    // The descriptor, never a path: the child reads the very file opened here.
    auto text = RunChild(exe, {exe, kHelperFlag}, limits, stop, fd);
    return text.ok() ? std::move(text).value() : std::string();
  } catch (...) {
    return {};
  }
}

core::Result<std::string> SelfExecutable() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return core::ErrnoError("readlink /proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qmh::index::pdf
